// What a command-bar text asks for. The bar acts on it and the store derives the bar's busy
// key from it, so both always read a text the same way.

export type CommandIntent =
  /** Any text that does not begin with "/", the empty text included. */
  | { kind: 'generate'; idea: string }
  | { kind: 'pause' }
  | { kind: 'shutdown' }
  /** "/resume EP-… [direction]" or "/approve [direction]" on the focused halt. */
  | { kind: 'resume'; planId: string; input?: string }
  /** Refused locally, nothing is sent: the warning to announce. */
  | { kind: 'refused'; warning: string }
  /** A command word the bar does not know, as typed. */
  | { kind: 'unwired'; word: string }

export const resumeUsage = 'usage: /resume EP-NNNN [direction]'
export const nothingWaiting = 'nothing is waiting on you right now'

const joined = (words: readonly string[]) => (words.length > 0 ? words.join(' ') : undefined)

/** Reads a command-bar text; `focusedHaltPlanId` is the plan of the halt on the focused plan, if any. */
export function readCommand(text: string, focusedHaltPlanId?: string | null): CommandIntent {
  const trimmed = text.trim()
  if (!trimmed.startsWith('/')) return { kind: 'generate', idea: trimmed }
  const [word = '', ...args] = trimmed.slice(1).split(/\s+/)
  switch (word.toLowerCase()) {
    case 'pause':
      return { kind: 'pause' }
    case 'shutdown':
      return { kind: 'shutdown' }
    case 'resume': {
      const [plan, ...direction] = args
      if (!plan?.toUpperCase().startsWith('EP-')) return { kind: 'refused', warning: resumeUsage }
      const input = joined(direction)
      return input === undefined
        ? { kind: 'resume', planId: plan.toUpperCase() }
        : { kind: 'resume', planId: plan.toUpperCase(), input }
    }
    case 'approve': {
      if (!focusedHaltPlanId) return { kind: 'refused', warning: nothingWaiting }
      const input = joined(args)
      return input === undefined
        ? { kind: 'resume', planId: focusedHaltPlanId }
        : { kind: 'resume', planId: focusedHaltPlanId, input }
    }
    default:
      return { kind: 'unwired', word }
  }
}
