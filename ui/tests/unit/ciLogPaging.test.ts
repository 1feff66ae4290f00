import { describe, expect, it } from 'vitest'
import {
  applyPage,
  earlierDisabled,
  emptyLogView,
  followWantsNewer,
  maxStackDepth,
  newerDisabled,
  maxShownLineLength,
  requestFor,
  shownLine,
  type LogDirection,
  type LogView,
} from '../../src/ci/logPaging'
import type { CiJobAttempt, CiLogPage } from '../../src/ci/records'

const page = (nextCursor: string | null, hasMore = false, text = 'x'): CiLogPage => ({
  entries: [{ stream: 'stdout', text }],
  hasMore,
  nextCursor,
})
const job = (lastLogCursor: string | null) => ({ lastLogCursor }) as CiJobAttempt

/** Runs one paging step against a runtime that answers `answer` for the requested cursor. */
function step(view: LogView, direction: LogDirection, answer: (cursor: string | null) => CiLogPage): LogView {
  const request = requestFor(view, direction)
  if (!request) return view
  return applyPage({ ...view, stack: request.stack }, direction, request.cursor, answer(request.cursor))
}

// Pages of two lines: cursor n starts at line n.
const runtime = (end: number) => (cursor: string | null) => {
  const at = Number(cursor ?? 0)
  const next = Math.min(at + 2, end)
  return page(String(next), next < end, `from ${at}`)
}

describe('log paging', () => {
  it('goes Newer, Newer, Earlier, Earlier back to the first page', () => {
    let view = step(emptyLogView(), 'first', runtime(6))
    expect(earlierDisabled(view)).toBe(true)
    view = step(view, 'newer', runtime(6))
    view = step(view, 'newer', runtime(6))
    expect(view.page?.entries[0]?.text).toBe('from 4')
    expect(view.stack).toEqual([null, '2'])
    expect(newerDisabled(view, job('6'))).toBe(true)
    view = step(view, 'earlier', runtime(6))
    expect(view.page?.entries[0]?.text).toBe('from 2')
    view = step(view, 'earlier', runtime(6))
    expect(view.page?.entries[0]?.text).toBe('from 0')
    expect(view.pageCursor).toBeNull()
    expect(earlierDisabled(view)).toBe(true)
  })

  it('enables Newer when the job has output past the shown page, and follow asks for it', () => {
    const view = step(emptyLogView(), 'first', runtime(2))
    expect(newerDisabled(view, job('2'))).toBe(true)
    expect(followWantsNewer(view, job('2'))).toBe(false)
    expect(newerDisabled(view, job('5'))).toBe(false)
    expect(followWantsNewer(view, job('5'))).toBe(true)
    expect(newerDisabled(emptyLogView(), job('5'))).toBe(false)
  })

  it('treats a null next cursor as the end: Newer and follow never restart from the start', () => {
    const view = applyPage(emptyLogView(), 'first', null, page(null))
    expect(requestFor(view, 'newer')).toBeUndefined()
    expect(newerDisabled(view, job('9'))).toBe(true)
    expect(followWantsNewer(view, job('9'))).toBe(false)
  })

  it('keeps the stack bounded while following and adds nothing for an empty step', () => {
    let view = step(emptyLogView(), 'first', runtime(1))
    for (let end = 2; end < maxStackDepth + 50; end += 1) view = step(view, 'newer', (c) => page(String(end), false, `from ${c}`))
    expect(view.stack.length).toBe(maxStackDepth)
    const before = view.stack
    view = applyPage(view, 'newer', view.pageCursor, page(view.page!.nextCursor))
    expect(view.stack).toBe(before)
  })
})

describe('shown log lines', () => {
  it.each([
    ['a short line whole', 'ok', 'ok', 0],
    ['a line at the bound whole', 'a'.repeat(maxShownLineLength), 'a'.repeat(maxShownLineLength), 0],
    ['a 1 MiB line cut to the bound', 'x'.repeat(1024 * 1024), 'x'.repeat(maxShownLineLength), 1024 * 1024 - maxShownLineLength],
    // The rest counts in UTF-8 bytes, and a character is never split in two.
    ['wide characters', 'é'.repeat(maxShownLineLength + 2), 'é'.repeat(maxShownLineLength), 4],
    ['a pair across the bound', 'a'.repeat(maxShownLineLength - 1) + '😀b', 'a'.repeat(maxShownLineLength - 1), 5],
  ])('shows %s', (_what, text, shown, cutBytes) => {
    expect(shownLine({ stream: 'stdout', text })).toEqual({ stream: 'stdout', text: shown, cutBytes })
  })
})
