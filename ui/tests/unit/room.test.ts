import { describe, expect, it } from 'vitest'
import type { HaltNotice, PlanDecision, PlanDetail, RoomState } from '../../src/api/records'
import { phaseOrder } from '../../src/crew/roles'
import { clockTime } from '../../src/room/clock'
import { phaseStates, railOf } from '../../src/room/phaseRail'
import {
  artifactName, decisionCount, haltedAgent, modelBadge, planHalt, roomAgents, rosterAgents, statusText, waitingRole,
  workingAgents,
} from '../../src/room/roomAgents'

const room = (r: Partial<RoomState> = {}): RoomState => ({ active: [], queued: [], deferred: [], deactivated: [], ...r })
const off = (role: string, artifact = `.corvane/decisions/${role}-1.md`) => ({ role, at: '2026-12-15T09:05:00Z', artifact })
const decision = (id: string, role: string, extra: Partial<PlanDecision> = {}): PlanDecision =>
  ({ decision_id: id, phase: 'triage', decided_at: '2026-12-15T09:00:00Z', deciding_role: role, ...extra })
const plan = (status: PlanDetail['status'], r: Partial<RoomState>, decisions: PlanDecision[] = []) =>
  ({ plan_id: 'EP-7', status, phase: 'build', room: room(r), decisions })
const halt = (planId = 'EP-7', filename = 'h1.md'): HaltNotice => ({
  filename, filePath: `/p/.corvane/halts/${filename}`, guardrail: 'budget', plan_id: planId, evidence: 'over budget',
  recommended: '', resume_command: 'corvane resume EP-7', written_at: '2026-12-15T09:00:00Z',
})

/** The room's whole reading of a plan, as role ids. */
function reading(p: ReturnType<typeof plan> | null, halts: HaltNotice[]) {
  const agents = roomAgents(p)
  const waiting = waitingRole(p, agents)
  const h = planHalt(halts, p?.plan_id)
  const halted = haltedAgent(agents, waiting, h)
  return {
    halted: halted?.role ?? null,
    working: workingAgents(agents, halted).map((a) => a.role),
    roster: rosterAgents(agents, halted).map((a) => `${a.role}:${a.status}`),
    waiting,
  }
}

describe('room agents', () => {
  it('takes the first rule that holds: active, then done, then queued, else pending', () => {
    const agents = roomAgents(plan('in-flight', {
      active: ['FB', 'TL'], deactivated: [off('TL'), off('PO'), off('PO', 'later.md')], queued: ['Quality', 'PO'], deferred: ['DevOps'],
    }))
    expect(agents.map((a) => [a.role, a.status])).toEqual([
      ['PO', 'done'], ['BA', 'pending'], ['Designer', 'pending'], ['TL', 'active'],
      ['Bootstrap', 'pending'], ['FB', 'active'], ['Quality', 'queued'], ['DevOps', 'pending'],
    ])
    // A role's own phase, and its first hand-off.
    expect(agents[0]).toMatchObject({ phase: 'triage', at: '2026-12-15T09:05:00Z', artifact: '.corvane/decisions/PO-1.md' })
    expect(agents.every((a) => !a.attention)).toBe(true)
  })

  it('is all pending with no plan', () => {
    expect(roomAgents(null).map((a) => a.status)).toEqual(Array(8).fill('pending'))
    expect(reading(null, [halt()])).toEqual({ halted: null, working: [], roster: expect.any(Array), waiting: null })
  })

  it('gives each role its decisions in plan order', () => {
    const ds = [decision('D-1', 'PO'), decision('D-2', 'BA'), decision('D-3', 'PO'), decision('D-4', 'Tobrel')]
    const agents = roomAgents(plan('in-flight', {}, ds))
    expect(agents[0]!.decisions.map((d) => d.decision_id)).toEqual(['D-1', 'D-3'])
    expect(agents[1]!.decisions.map((d) => d.decision_id)).toEqual(['D-2'])
  })

  it.each([
    ['halted with one active role and a halt', plan('halted', { active: ['FB'], deactivated: [off('PO')] }), [halt()],
      { halted: 'FB', working: [], waiting: null }],
    ['halted with none active and a halt: first not-done role, even pending', plan('halted', { deactivated: [off('PO'), off('BA')], queued: ['TL'] }), [halt()],
      { halted: 'Designer', working: [], waiting: 'Designer' }],
    ['a halt on a plan that is not halted', plan('in-flight', { active: ['FB', 'Quality'] }), [halt()],
      { halted: null, working: ['FB', 'Quality'], waiting: null }],
    ['a halted plan without a halt record', plan('halted', { active: ['FB'] }), [],
      { halted: null, working: ['FB'], waiting: null }],
    ['a halt of another plan', plan('halted', { active: ['FB'] }), [halt('EP-8')],
      { halted: null, working: ['FB'], waiting: null }],
    ['halted with two active roles: the first holds the card, the other keeps working', plan('halted', { active: ['Quality', 'FB'] }), [halt()],
      { halted: 'FB', working: ['Quality'], waiting: null }],
    ['a role both active and deactivated works', plan('in-flight', { active: ['TL'], deactivated: [off('TL')] }), [],
      { halted: null, working: ['TL'], waiting: null }],
  ])('%s', (_, p, halts, expected) => {
    const got = reading(p, halts)
    expect({ halted: got.halted, working: got.working, waiting: got.waiting }).toEqual(expected)
    // The halted agent is drawn by the card alone.
    if (got.halted) expect(got.roster.some((r) => r.startsWith(`${got.halted}:`))).toBe(false)
  })

  it('lists the roster done, then queued, then pending; deferred-only roles are pending', () => {
    const got = reading(plan('in-flight', {
      active: ['FB'], deactivated: [off('TL'), off('PO')], queued: ['DevOps', 'BA'], deferred: ['Designer'],
    }), [])
    expect(got.roster).toEqual([
      'PO:done', 'TL:done', 'BA:queued', 'DevOps:queued', 'Designer:pending', 'Bootstrap:pending', 'Quality:pending',
    ])
  })

  it('picks the first halt of the plan', () => {
    expect(planHalt([halt('EP-8', 'a.md'), halt('EP-7', 'b.md'), halt('EP-7', 'c.md')], 'EP-7')?.filename).toBe('b.md')
    expect(planHalt([halt()], null)).toBeNull()
  })

  it.each([
    [[], ''],
    [[decision('D-1', 'FB', { provider: 'p', model: 'm' }), decision('D-2', 'FB')], ''],
    [[decision('D-1', 'FB'), decision('D-2', 'FB', { provider: 'p', model: 'm' })], 'p/m'],
    [[decision('D-1', 'FB', { provider: 'p' })], 'p'],
    [[decision('D-1', 'FB', { model: 'm' })], ''],
  ])('model badge of %j is %j', (ds, badge) => {
    expect(modelBadge(ds)).toBe(badge)
  })

  it('words the board status', () => {
    const [po, , designer, , , fb, quality] = roomAgents(plan('halted', { active: ['FB'], deactivated: [off('PO')], queued: ['Quality'] }))
    expect(statusText(fb!, null)).toBe('needs you')
    expect(statusText(po!, null)).toBe('done')
    expect(statusText(quality!, null)).toBe('queued')
    expect(statusText(designer!, 'Designer')).toBe('needs you')
    const [, , , , , working] = roomAgents(plan('in-flight', { active: ['FB'] }))
    expect(statusText(working!, null)).toBe('working · build')
  })

  it('shortens artifacts, counts decisions and prints times of day', () => {
    expect(artifactName('.corvane/decisions/D-3.md')).toBe('D-3.md')
    expect(artifactName('plain.md')).toBe('plain.md')
    expect(artifactName(undefined)).toBe('')
    expect([0, 1, 2].map(decisionCount)).toEqual(['0 decisions', '1 decision', '2 decisions'])
    expect(clockTime('2026-12-15T09:05:00Z', 'UTC')).toBe('09:05')
    expect(clockTime('2026-12-15T23:30:00Z', 'Asia/Tokyo')).toBe('08:30')
    expect(clockTime('', 'UTC')).toBe('')
    expect(clockTime('not a time', 'UTC')).toBe('')
  })
})

describe('phase rail', () => {
  const states = (phase: string | null, decided: string[]) => phaseStates(phase, decided).map((s) => s.state).join(' ')

  it.each([
    ['build', [], 'done done done done done now next next'],
    ['design', ['quality'], 'done done now next next next done next'],
    ['triage', ['triage'], 'now next next next next next next next'],
    [null, [...phaseOrder], 'done done done done done done done done'],
    [null, ['spec'], 'next done next next next next next next'],
    ['shipping', ['spec'], 'next done next next next next next next'],
  ])('phase %s, decided %j', (phase, decided, expected) => {
    expect(states(phase, decided)).toBe(expected)
  })

  it('reads a done plan as done everywhere, others by their phase and decided phases', () => {
    const done = railOf({ status: 'done', phase: 'deploy', decisions: [] })
    expect(states(done.phase, done.decided)).toBe('done done done done done done done done')
    const inFlight = railOf({ status: 'in-flight', phase: 'spec', decisions: [{ phase: 'quality' }, { phase: 'triage' }, { phase: 'odd' }] })
    expect(inFlight).toEqual({ phase: 'spec', decided: ['triage', 'quality'] })
  })
})
