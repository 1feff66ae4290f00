// The decision log's day groups. Rows keep the runtime's order; a group sits where its first row
// is, and a later row of an earlier day joins that day's group.

export interface DayGroup<R> {
  key: string
  label: string
  rows: R[]
}

export interface DayOptions {
  now?: number
  locale?: string
  timeZone?: string
}

const unreadable = 'unreadable'

function dayKey(date: Date, timeZone: string | undefined): string {
  return new Intl.DateTimeFormat('en-CA', { year: 'numeric', month: '2-digit', day: '2-digit', timeZone }).format(date)
}

export function groupByDay<R extends { decided_at: string }>(rows: readonly R[], options: DayOptions = {}): DayGroup<R>[] {
  const now = options.now ?? Date.now()
  const today = dayKey(new Date(now), options.timeZone)
  const yesterday = dayKey(new Date(now - 86_400_000), options.timeZone)
  const groups = new Map<string, DayGroup<R>>()
  const unreadableTexts: string[] = []
  for (const row of rows) {
    const date = new Date(row.decided_at)
    const readable = row.decided_at.trim() !== '' && !Number.isNaN(date.getTime())
    const key = readable ? dayKey(date, options.timeZone) : unreadable
    let group = groups.get(key)
    if (!group) {
      const label = !readable
        ? ''
        : key === today
          ? 'today'
          : key === yesterday
            ? 'yesterday'
            : date.toLocaleDateString(options.locale, { timeZone: options.timeZone })
      group = { key, label, rows: [] }
      groups.set(key, group)
    }
    group.rows.push(row)
    if (!readable && !unreadableTexts.includes(row.decided_at)) unreadableTexts.push(row.decided_at)
  }
  // Dates that cannot be read share one group, labelled with what the runtime sent.
  const odd = groups.get(unreadable)
  if (odd) odd.label = unreadableTexts.map((t) => t || '(no date)').join(' · ')
  return [...groups.values()]
}
