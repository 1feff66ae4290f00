// The room's view of one plan: an entry per crew role, who waits for the user, and where each
// entry is drawn. Pure functions over the plan detail and the halt list.
import type { HaltNotice, PlanDecision, PlanDetail } from '../api/records'
import { crewRoles, type Phase } from '../crew/roles'

export type RoomAgentStatus = 'active' | 'done' | 'queued' | 'pending'

export interface RoomAgent {
  role: string
  label: string
  /** The role's own phase, not the plan's current one. */
  phase: Phase
  status: RoomAgentStatus
  /** The plan is halted and this role is working: it is the one holding the plan up. */
  attention: boolean
  decisions: PlanDecision[]
  at?: string
  artifact?: string
}

type RoomPlan = Pick<PlanDetail, 'status' | 'room' | 'decisions'>

function statusOf(role: string, room: RoomPlan['room']): RoomAgentStatus {
  if (room.active.includes(role)) return 'active'
  if (room.deactivated.some((d) => d.role === role)) return 'done'
  if (room.queued.includes(role)) return 'queued'
  return 'pending'
}

/** One entry per crew role, in crew order; with no plan every entry is "pending". */
export function roomAgents(plan: RoomPlan | null | undefined): RoomAgent[] {
  return crewRoles.map((r) => {
    if (!plan) return { role: r.id, label: r.label, phase: r.phase, status: 'pending', attention: false, decisions: [] }
    const status = statusOf(r.id, plan.room)
    const off = plan.room.deactivated.find((d) => d.role === r.id)
    const agent: RoomAgent = {
      role: r.id,
      label: r.label,
      phase: r.phase,
      status,
      attention: plan.status === 'halted' && status === 'active',
      decisions: plan.decisions.filter((d) => d.deciding_role === r.id),
    }
    if (off) {
      agent.at = off.at
      agent.artifact = off.artifact
    }
    return agent
  })
}

/** A halted plan with nobody working: the first role in crew order that has not handed off. */
export function waitingRole(plan: Pick<PlanDetail, 'status'> | null | undefined, agents: readonly RoomAgent[]): string | null {
  if (plan?.status !== 'halted' || agents.some((a) => a.attention)) return null
  return agents.find((a) => a.status !== 'done')?.role ?? null
}

/** The first halt of the list that belongs to the plan. */
export function planHalt(halts: readonly HaltNotice[], planId: string | null | undefined): HaltNotice | null {
  if (!planId) return null
  return halts.find((h) => h.plan_id === planId) ?? null
}

/** Who the halt card shows: only when the plan has a halt. */
export function haltedAgent(agents: readonly RoomAgent[], waiting: string | null, halt: HaltNotice | null): RoomAgent | null {
  if (!halt) return null
  return agents.find((a) => a.attention) ?? agents.find((a) => a.role === waiting) ?? null
}

/** Working cards: active entries other than the halted agent, in crew order. */
export function workingAgents(agents: readonly RoomAgent[], halted: RoomAgent | null): RoomAgent[] {
  return agents.filter((a) => a.status === 'active' && a.role !== halted?.role)
}

const rosterOrder: RoomAgentStatus[] = ['done', 'queued', 'pending']

/** The list under the grid: done, then queued, then pending, each in crew order. */
export function rosterAgents(agents: readonly RoomAgent[], halted: RoomAgent | null): RoomAgent[] {
  return rosterOrder.flatMap((s) => agents.filter((a) => a.status === s && a.role !== halted?.role))
}

/** "<provider>/<model>" of the last decision, the provider alone, or empty. */
export function modelBadge(decisions: readonly Pick<PlanDecision, 'provider' | 'model'>[]): string {
  const last = decisions[decisions.length - 1]
  if (!last?.provider) return ''
  return last.model ? `${last.provider}/${last.model}` : last.provider
}

/** The role board's status words. */
export function statusText(agent: RoomAgent, waiting: string | null): string {
  if (agent.attention || agent.role === waiting) return 'needs you'
  if (agent.status === 'active') return `working · ${agent.phase}`
  return agent.status
}

export function artifactName(artifact: string | undefined): string {
  if (!artifact) return ''
  return artifact.slice(artifact.lastIndexOf('/') + 1)
}

export function decisionCount(n: number): string {
  return `${n} ${n === 1 ? 'decision' : 'decisions'}`
}
