// Paging through one job's output. Cursors are the runtime's opaque texts: they are only
// compared and sent back. Going newer pushes the cursor of the page shown so far, going
// earlier pops it, so the stack leads back to the first page.
import type { CiJobAttempt, CiLogEntry, CiLogPage } from './records'

export type LogDirection = 'first' | 'newer' | 'earlier'

export interface LogView {
  page: CiLogPage | null
  /** The cursor the shown page was read from; null for the start. */
  pageCursor: string | null
  stack: (string | null)[]
}

/** A long follow keeps only the most recent way back. */
export const maxStackDepth = 256

export const emptyLogView = (): LogView => ({ page: null, pageCursor: null, stack: [] })

/** A shown page whose next cursor is null is the end of the output. */
export const atEnd = (view: LogView) => view.page !== null && view.page.nextCursor === null

/**
 * The cursor to request, and the stack as it stands once the request is sent (going earlier
 * takes its cursor off before sending). Undefined: there is nothing to request.
 */
export function requestFor(view: LogView, direction: LogDirection): { cursor: string | null; stack: (string | null)[] } | undefined {
  if (direction === 'first') return { cursor: null, stack: view.stack }
  if (direction === 'newer') {
    if (atEnd(view)) return undefined
    return { cursor: view.page?.nextCursor ?? null, stack: view.stack }
  }
  if (view.stack.length === 0) return undefined
  return { cursor: view.stack[view.stack.length - 1] ?? null, stack: view.stack.slice(0, -1) }
}

export function applyPage(
  view: LogView,
  direction: LogDirection,
  cursor: string | null,
  page: CiLogPage,
): LogView {
  let stack = view.stack
  // An empty page read from where the shown one already starts adds no way back.
  if (direction === 'newer' && view.page !== null && cursor !== view.pageCursor) {
    stack = [...stack, view.pageCursor].slice(-maxStackDepth)
  }
  return { page, pageCursor: cursor, stack }
}

export const earlierDisabled = (view: LogView) => view.stack.length === 0

export function newerDisabled(view: LogView, job: CiJobAttempt | undefined): boolean {
  if (view.page === null) return false
  if (atEnd(view)) return true
  return !view.page.hasMore && view.page.nextCursor === (job?.lastLogCursor ?? null)
}

/** Following loads the newer page whenever the job has output past the shown page. */
export function followWantsNewer(view: LogView, job: CiJobAttempt | undefined): boolean {
  if (view.page === null || job === undefined || atEnd(view)) return false
  return job.lastLogCursor !== view.page.nextCursor
}

/** Longest line handed to the view, in UTF-16 code units; a longer one would stall the page. */
export const maxShownLineLength = 64 * 1024

export interface ShownLogLine {
  stream: string
  text: string
  /** UTF-8 bytes of the line left out here (0 when shown whole). The runtime marks its own
   *  cuts of a step's output in the text itself. */
  cutBytes: number
}

function utf8Length(text: string): number {
  let bytes = 0
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c < 0x80) bytes += 1
    else if (c < 0x800) bytes += 2
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      bytes += 4
      i++
    } else bytes += 3
  }
  return bytes
}

/** One entry as the view shows it: at most `maxShownLineLength`, never splitting a character. */
export function shownLine(entry: CiLogEntry): ShownLogLine {
  const text = entry.text
  if (text.length <= maxShownLineLength) return { stream: entry.stream, text, cutBytes: 0 }
  let end = maxShownLineLength
  const last = text.charCodeAt(end - 1)
  if (last >= 0xd800 && last <= 0xdbff) end--
  return { stream: entry.stream, text: text.slice(0, end), cutBytes: utf8Length(text.slice(end)) }
}

export const shownLines = (page: CiLogPage | null): ShownLogLine[] => (page ? page.entries.map(shownLine) : [])
