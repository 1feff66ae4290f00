// Which reads each named event of the runtime's stream repeats.
import type { LiveEventName } from '../api/liveEvents'

/** A read the store repeats; `openPlan` is the plan whose detail is loaded, when one is. */
export type Refetch = 'status' | 'plans' | 'openPlan' | 'decisions' | 'halts'

const crewMoved: readonly Refetch[] = ['status', 'plans', 'openPlan']

const refetchTable: Record<LiveEventName, readonly Refetch[]> = {
  'orchestrator.started': ['status'],
  'orchestrator.idle': ['status'],
  'orchestrator.paused': ['status'],
  'orchestrator.shutdown': ['status'],
  'plan.generated': ['plans'],
  'plan.picked': crewMoved,
  'phase.start': crewMoved,
  'plan.done': crewMoved,
  'phase.decision': [...crewMoved, 'decisions'],
  'phase.guardrail-trip': [...crewMoved, 'halts'],
  'plan.halted': [...crewMoved, 'halts'],
  'plan.resumed': [...crewMoved, 'halts'],
}

/** The reads an event repeats. Any other "orchestrator." event is a change of state too. */
export function refetchesFor(name: string): readonly Refetch[] {
  if (Object.hasOwn(refetchTable, name)) return refetchTable[name as LiveEventName]
  return name.startsWith('orchestrator.') ? ['status'] : []
}

/** Every read an event may repeat: what a page re-reads when it may have missed some. */
export const everyRefetch: readonly Refetch[] = [...new Set(Object.values(refetchTable).flat())]
