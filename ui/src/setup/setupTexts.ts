// The setup view's check glyphs, its summary of the runtime checks, and the emote guide.
import type { CheckMark, CheckRow } from '../composables/useSetupChecks'
import type { Freshness } from '../stores/resourceState'

export function checkGlyphs(mark: CheckMark | string): { glyph: string; tone: string } {
  switch (mark) {
    case 'ok':
      return { glyph: '✓', tone: 'text-good' }
    case 'warn':
      return { glyph: '✗', tone: 'text-warn' }
    case 'pending':
      return { glyph: '◌', tone: 'text-brand' }
    default:
      return { glyph: '○', tone: 'text-placeholder' }
  }
}

/** "<ready> of <m> runtime checks ready" over the rows that are not samples, once current. */
export function setupSummary(freshness: Freshness, ready: number, rows: readonly CheckRow[]): string {
  if (freshness !== 'current') return `runtime checks ${freshness}`
  return `${ready} of ${rows.filter((r) => !r.sample).length} runtime checks ready`
}

export const emoteGuide = [
  { state: 'idle', label: 'idle', note: 'a subtle sway between tasks' },
  { state: 'blink', label: 'blink', note: 'alive, just thinking' },
  { state: 'working', label: 'working', note: 'a furious typing loop' },
  { state: 'done', label: 'done', note: 'a two-arm celebration' },
  { state: 'needs-you', label: 'needs you', note: 'a calm periodic wave' },
] as const
