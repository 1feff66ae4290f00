// The phase rail's marks: each phase is done, the current one, or still to come.
import type { PlanDecision, PlanDetail } from '../api/records'
import { phaseOrder, type Phase } from '../crew/roles'

export type PhaseState = 'done' | 'now' | 'next'

export function phaseStates(phase: string | null, decided: readonly string[]): { phase: Phase; state: PhaseState }[] {
  const current = (phaseOrder as readonly string[]).indexOf(phase ?? '')
  return phaseOrder.map((p, i) => {
    if (i === current) return { phase: p, state: 'now' as const }
    if (decided.includes(p) || (current >= 0 && i < current)) return { phase: p, state: 'done' as const }
    return { phase: p, state: 'next' as const }
  })
}

/** What a plan gives the rail: a done plan is done everywhere; else its phase and decided phases. */
export function railOf(plan: Pick<PlanDetail, 'status' | 'phase'> & { decisions: readonly Pick<PlanDecision, 'phase'>[] }): {
  phase: string | null
  decided: Phase[]
} {
  if (plan.status === 'done') return { phase: null, decided: [...phaseOrder] }
  return { phase: plan.phase, decided: phaseOrder.filter((p) => plan.decisions.some((d) => d.phase === p)) }
}
