// One job attempt's output as numbered lines. Cursors are absolute line
// numbers as text; old lines fall out past the retention limit.
import type { CiLogEntry } from './types.js'

export const retainedLines = 10_000
export const defaultLogLimit = 32_768

export interface StoredLog {
  first: number
  entries: CiLogEntry[]
}

export class JobLog {
  private partial: Record<string, string> = {}

  constructor(readonly stored: StoredLog = { first: 0, entries: [] }) {}

  get end(): number {
    return this.stored.first + this.stored.entries.length
  }

  write(stream: string, chunk: string): void {
    const text = (this.partial[stream] ?? '') + chunk
    const lines = text.split('\n')
    this.partial[stream] = lines.pop() ?? ''
    for (const line of lines) this.push(stream, line)
  }

  flush(): void {
    for (const [stream, rest] of Object.entries(this.partial)) if (rest !== '') this.push(stream, rest)
    this.partial = {}
  }

  line(stream: string, text: string): void {
    this.push(stream, text)
  }

  private push(stream: string, text: string): void {
    this.stored.entries.push({ stream, text })
    const over = this.stored.entries.length - retainedLines
    if (over > 0) {
      this.stored.entries.splice(0, over)
      this.stored.first += over
    }
  }

  // `limit` counts bytes of text; a page holds at least one line.
  page(cursor: number | null, limit: number) {
    const first = this.stored.first
    const start = cursor === null ? first : Math.max(cursor, first)
    const omittedBefore = cursor === null ? first > 0 : cursor < first
    const entries: CiLogEntry[] = []
    let bytes = 0
    let i = Math.min(start, this.end)
    while (i < this.end) {
      const entry = this.stored.entries[i - first]
      const size = Buffer.byteLength(entry.text) + 1
      if (entries.length > 0 && bytes + size > limit) break
      entries.push(entry)
      bytes += size
      i++
    }
    return { entries, hasMore: i < this.end, nextCursor: String(i), omittedBefore }
  }
}
