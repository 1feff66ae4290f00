// Records the runtime keeps. Field names are the API's own (snake_case), so
// answers are projections of these records with nothing renamed.

export type PlanStatus = 'draft' | 'ready' | 'in-flight' | 'halted' | 'done' | 'blocked' | 'abandoned'

export interface DeactivatedRole {
  role: string
  at: string
  artifact: string
}

export interface RoomState {
  active: string[]
  queued: string[]
  deferred: string[]
  deactivated: DeactivatedRole[]
}

export interface Plan {
  plan_id: string
  title: string
  status: PlanStatus
  phase: string | null
  module?: string
  touches: string[]
  revision: string
  room: RoomState
  decisions: string[]
  body: string
  // The phases this plan goes through, in crew order; the rest are deferred.
  phases: string[]
  created_at: string
  // Phases at which the crew trips a guardrail (once each).
  trips: Record<string, string>
}

export interface Decision {
  decision_id: string
  plan_id: string
  phase: string
  decided_at: string
  deciding_role: string
  supersedes?: string
  provider?: string
  model?: string
  backend?: string
  verification?: string
  body: string
  runtime_version: string
}

export interface Halt {
  filename: string
  filePath: string
  guardrail: string
  plan_id: string
  evidence: string
  recommended: string
  resume_command: string
  written_at: string
}

export interface PersistedState {
  version: 1
  next_plan: number
  next_decision: number
  plans: Plan[]
  decisions: Decision[]
  halts: Halt[]
}

export function emptyState(): PersistedState {
  return { version: 1, next_plan: 1, next_decision: 1, plans: [], decisions: [], halts: [] }
}

export function planId(n: number): string {
  return `EP-${String(n).padStart(4, '0')}`
}

export function decisionId(n: number): string {
  return `D-${String(n).padStart(4, '0')}`
}
