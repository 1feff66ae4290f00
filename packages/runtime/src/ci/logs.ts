// One job attempt's output as numbered lines. Cursors are absolute line
// numbers as text; old lines fall out of the window at the front.
//
// Output arrives in chunks of any size, so each chunk is scanned once: only
// its own bytes are searched for line ends, the unfinished line is kept as
// pieces, and the window is trimmed in batches rather than on every line.
import type { CiLogEntry } from './wire.js'

// The window: the newest lines, at most this many and this much text
// (counted in UTF-16 units, so at most three times as many bytes).
export const retainedLines = 10_000
export const retainedChars = 2 * 1024 * 1024
// A longer line keeps its start; the rest of it is dropped.
export const maxLineLength = 64 * 1024
export const lineCutMark = ' … [corvane] line cut at 64 KiB'
export const defaultLogLimit = 32_768
// What one step may print per stream; past it the log says so.
export const maxStepOutputBytes = 16 * 1024 * 1024
export const truncationLine = (stream: string) => `[corvane] ${stream} truncated at 16 MiB; the rest of it was dropped`

export interface StoredLog {
  first: number
  entries: CiLogEntry[]
}

interface Pending {
  pieces: string[]
  length: number
  cut: boolean
}

export class JobLog {
  private readonly pending = new Map<string, Pending>()
  // Lines before `head` have left the window; they are dropped in batches.
  private head = 0
  private chars = 0

  constructor(private readonly log: StoredLog = { first: 0, entries: [] }) {
    // A history written before the window had its bounds is trimmed to them.
    for (const entry of log.entries) {
      if (entry.text.length > maxLineLength + lineCutMark.length) entry.text = cut(entry.text)
      this.chars += entry.text.length
    }
    this.trim()
    this.compact()
  }

  // The window as it is stored; compact() before writing it out, so the
  // file holds the window only.
  get stored(): StoredLog {
    return this.log
  }

  // The absolute number of the first line in the window.
  get first(): number {
    return this.log.first + this.head
  }

  get end(): number {
    return this.log.first + this.log.entries.length
  }

  write(stream: string, chunk: string): void {
    let from = 0
    let nl = chunk.indexOf('\n')
    if (nl !== -1 && this.pending.has(stream)) {
      this.append(stream, chunk.slice(0, nl))
      this.endLine(stream)
      from = nl + 1
      nl = chunk.indexOf('\n', from)
    }
    // Whole lines within the chunk skip the unfinished-line bookkeeping.
    while (nl !== -1) {
      this.push(stream, nl - from > maxLineLength ? cut(chunk.slice(from, nl)) : chunk.slice(from, nl))
      from = nl + 1
      nl = chunk.indexOf('\n', from)
    }
    if (from < chunk.length) this.append(stream, chunk.slice(from))
  }

  // Ends the unfinished line of one stream, or of every stream.
  flush(stream?: string): void {
    for (const name of stream === undefined ? [...this.pending.keys()] : [stream]) {
      if (this.pending.get(name)?.length) this.endLine(name)
    }
  }

  line(stream: string, text: string): void {
    this.push(stream, text)
  }

  private append(stream: string, text: string): void {
    let p = this.pending.get(stream)
    if (p === undefined) {
      p = { pieces: [], length: 0, cut: false }
      this.pending.set(stream, p)
    }
    if (p.cut || text === '') return
    const room = maxLineLength - p.length
    if (text.length > room) {
      text = text.slice(0, cutAt(text, room))
      p.cut = true
    }
    p.pieces.push(text)
    p.length += text.length
  }

  private endLine(stream: string): void {
    const p = this.pending.get(stream)
    if (p === undefined) return this.push(stream, '')
    const text = p.pieces.join('') + (p.cut ? lineCutMark : '')
    this.pending.delete(stream)
    this.push(stream, text)
  }

  private push(stream: string, text: string): void {
    this.log.entries.push({ stream, text })
    this.chars += text.length
    if (this.log.entries.length - this.head > retainedLines || this.chars > retainedChars) this.trim()
    if (this.head >= retainedLines) this.compact()
  }

  // Moves the window's start past the lines over either bound; the newest
  // line always stays.
  private trim(): void {
    const entries = this.log.entries
    while (entries.length - this.head > 1 && (entries.length - this.head > retainedLines || this.chars > retainedChars)) {
      this.chars -= entries[this.head]!.text.length
      this.head++
    }
  }

  compact(): void {
    if (this.head === 0) return
    this.log.entries.splice(0, this.head)
    this.log.first += this.head
    this.head = 0
  }

  // `limit` counts bytes of text; a page holds at least one line.
  page(cursor: number | null, limit: number) {
    const first = this.first
    const end = this.end
    const start = cursor === null ? first : Math.max(cursor, first)
    const omittedBefore = cursor === null ? first > 0 : cursor < first
    const entries: CiLogEntry[] = []
    let bytes = 0
    let i = Math.min(start, end)
    while (i < end) {
      const entry = this.log.entries[i - this.log.first]!
      const size = Buffer.byteLength(entry.text) + 1
      if (entries.length > 0 && bytes + size > limit) break
      entries.push(entry)
      bytes += size
      i++
    }
    return { entries, hasMore: i < end, nextCursor: String(i), omittedBefore }
  }
}

// Never splits a surrogate pair.
function cutAt(text: string, at: number): number {
  const code = text.charCodeAt(at - 1)
  return at > 0 && code >= 0xd800 && code <= 0xdbff ? at - 1 : at
}

const cut = (line: string) => line.slice(0, cutAt(line, maxLineLength)) + lineCutMark
