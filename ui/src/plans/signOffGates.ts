// The three sign-offs a plan needs before any code is written.
import type { PlanDecision } from '../api/records'

export const signOffGates = [
  { phase: 'triage', role: 'PO' },
  { phase: 'spec', role: 'BA' },
  { phase: 'feasibility', role: 'TL' },
] as const

/** A gate is signed by the plan's first decision of its phase. */
export function gateDecision<D extends Pick<PlanDecision, 'phase'>>(decisions: readonly D[], phase: string): D | null {
  return decisions.find((d) => d.phase === phase) ?? null
}
