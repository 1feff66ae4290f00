// The plan page's status badge: text, colour and dot of each plan status.
import type { Tone } from './tones'

export interface StatusBadge {
  text: string
  tone: Tone
  dot: Tone
  pulsing: boolean
}

const badges: Readonly<Record<string, StatusBadge>> = {
  'in-flight': { text: 'in flight', tone: 'brand', dot: 'brand', pulsing: true },
  halted: { text: 'needs you', tone: 'warn', dot: 'warn', pulsing: true },
  done: { text: 'done', tone: 'good', dot: 'good', pulsing: false },
  ready: { text: 'ready', tone: 'info', dot: 'info', pulsing: false },
}

export function statusBadge(status: string): StatusBadge {
  return badges[status] ?? { text: status, tone: 'muted', dot: 'faint', pulsing: false }
}
