// The named events of the runtime's event stream that the interface listens to. Their
// payloads are not read: each name only says which reads to repeat.

export const liveEventNames = [
  'orchestrator.started',
  'orchestrator.idle',
  'orchestrator.paused',
  'orchestrator.shutdown',
  'plan.picked',
  'plan.generated',
  'phase.start',
  'phase.decision',
  'phase.guardrail-trip',
  'plan.done',
  'plan.halted',
  'plan.resumed',
] as const

export type LiveEventName = (typeof liveEventNames)[number]
