// Times of day as the room and the plan page print them: two-digit hour and minute, local time.

/** "HH:MM" in local time (or the given zone); empty for an absent or unreadable time. */
export function clockTime(stamp: string | null | undefined, timeZone?: string): string {
  if (!stamp) return ''
  const date = new Date(stamp)
  if (Number.isNaN(date.getTime())) return ''
  return new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23', timeZone }).format(date)
}
