// How each plan status shows on the board and the roadmap: one row per status, so every plan
// lands in exactly one board column and one roadmap lane.
import type { PlanStatus, PlanSummary } from '../api/records'
import { planStatuses } from '../api/records'
import type { Tone } from './tones'

export type BoardColumnKey = 'draft' | 'ready' | 'in-flight' | 'halted' | 'done' | 'blocked'
export type RoadmapLaneKey = 'now' | 'next' | 'shipped' | 'parked'

export interface PlanStatusLook {
  column: BoardColumnKey
  /** Colour of the raw status on a board card. */
  cardTone: Tone
  /** The board card's border (a CSS border value). */
  cardBorder: string
  lane: RoadmapLaneKey
  /** The roadmap item's status text, given the plan's number of decisions. */
  itemText: (decisions: number) => string
  itemTone: Tone
  dot: Tone
  pulsing: boolean
}

const plainBorder = '1px solid var(--color-border)'

export const planStatusLooks: Readonly<Record<PlanStatus, PlanStatusLook>> = {
  draft: {
    column: 'draft', cardTone: 'muted', cardBorder: plainBorder,
    lane: 'next', itemText: () => 'draft', itemTone: 'muted', dot: 'faint', pulsing: false,
  },
  ready: {
    column: 'ready', cardTone: 'info', cardBorder: plainBorder,
    lane: 'next', itemText: () => 'ready', itemTone: 'info', dot: 'info', pulsing: false,
  },
  'in-flight': {
    column: 'in-flight', cardTone: 'brand', cardBorder: '1px solid rgba(213, 133, 224, 0.35)',
    lane: 'now', itemText: () => 'building', itemTone: 'brand', dot: 'brand', pulsing: true,
  },
  halted: {
    column: 'halted', cardTone: 'warn', cardBorder: '1px solid rgba(232, 165, 44, 0.45)',
    lane: 'now', itemText: () => 'needs you', itemTone: 'warn', dot: 'warn', pulsing: true,
  },
  done: {
    column: 'done', cardTone: 'good', cardBorder: plainBorder,
    lane: 'shipped', itemText: (n) => `${n} decisions`, itemTone: 'good', dot: 'good', pulsing: false,
  },
  blocked: {
    column: 'blocked', cardTone: 'warn', cardBorder: plainBorder,
    lane: 'parked', itemText: () => 'blocked', itemTone: 'muted', dot: 'faint', pulsing: false,
  },
  abandoned: {
    column: 'blocked', cardTone: 'muted', cardBorder: plainBorder,
    lane: 'parked', itemText: () => 'abandoned', itemTone: 'muted', dot: 'faint', pulsing: false,
  },
}

const statusesWhere = (test: (look: PlanStatusLook) => boolean): PlanStatus[] =>
  planStatuses.filter((s) => test(planStatusLooks[s]))

export interface BoardColumn {
  key: BoardColumnKey
  label: string
  statuses: PlanStatus[]
  dot: Tone
}

export const boardColumns: readonly BoardColumn[] = (
  [
    ['draft', 'draft', 'faint'],
    ['ready', 'ready', 'info'],
    ['in-flight', 'in flight', 'brand'],
    ['halted', 'needs you', 'warn'],
    ['done', 'shipped', 'good'],
    ['blocked', 'blocked / abandoned', 'placeholder'],
  ] as const
).map(([key, label, dot]) => ({ key, label, dot, statuses: statusesWhere((l) => l.column === key) }))

export interface RoadmapLane {
  key: RoadmapLaneKey
  title: string
  statuses: PlanStatus[]
  tone: Tone
}

export const roadmapLanes: readonly RoadmapLane[] = (
  [
    ['now', 'in motion', 'brand'],
    ['next', 'up next', 'info'],
    ['shipped', 'shipped', 'good'],
    ['parked', 'parked', 'faint'],
  ] as const
).map(([key, title, tone]) => ({ key, title, tone, statuses: statusesWhere((l) => l.lane === key) }))

/** The plans of each group, in the order of the plan list. */
export function groupPlans<K extends string>(
  plans: readonly PlanSummary[],
  groupOf: (status: PlanStatus) => K,
): Map<K, PlanSummary[]> {
  const groups = new Map<K, PlanSummary[]>()
  for (const plan of plans) {
    const key = groupOf(plan.status)
    const list = groups.get(key)
    if (list) list.push(plan)
    else groups.set(key, [plan])
  }
  return groups
}

/** The lane marker: a ring, filled for brand and good lanes; an empty lane is a hollow faint ring. */
export function laneMarker(lane: RoadmapLane, count: number): { ring: Tone; filled: boolean; pulsing: boolean } {
  if (count === 0) return { ring: 'faint', filled: false, pulsing: false }
  return { ring: lane.tone, filled: lane.tone === 'brand' || lane.tone === 'good', pulsing: lane.tone === 'brand' }
}

export const untitled = (title: string | null | undefined) => (title?.trim() ? title : '(untitled)')
