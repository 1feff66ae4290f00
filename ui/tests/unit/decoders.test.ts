import { describe, expect, it } from 'vitest'
import { INVALID } from '../../src/api/decode'
import * as r from '../../src/api/records'

const room = { active: ['designer'], queued: [], deferred: [], deactivated: [{ role: 'po', at: 't', artifact: 'a.md' }] }
const plan = {
  plan_id: 'EP-0001',
  title: 'Login',
  status: 'in-flight',
  phase: 'design',
  module: 'auth',
  touches: ['src/a.ts'],
  revision: 'r1',
  room,
  decisions: ['D-1'],
}
const status = { state: 'running', runtime_version: '1.0.0' }
const launch = {
  warmup: { state: 'ready', model: null, startedAt: null, completedAt: 'x', durationMs: null, reason: null },
  nodes: { registered: 1, reachable: 0, checkedAt: null, entries: [{ address: 'a', reachable: null, advertisedMaxTier: null, reason: null }] },
  update: { state: 'up-to-date', current: '1', target: null, checkedAt: null, reason: null },
  codebaseSummary: { state: 'done', checkedAt: null, reason: null },
}
const run = { path: 'a.py', cmd: 'python a.py', exitCode: 0, signal: null, durationMs: 1.5, stdout: '', stderr: '', truncated: false }
const decision = { decision_id: 'D-1', plan_id: 'EP-1', phase: 'design', decided_at: 't', deciding_role: 'designer' }
const halt = {
  filename: 'HALT-1.md',
  filePath: '/b/.corvane/halts/HALT-1.md',
  guardrail: 'g',
  plan_id: 'EP-1',
  evidence: 'e',
  recommended: 'r',
  resume_command: '/resume EP-1',
  written_at: 't',
}
const entry = { path: 'a.txt', size: 3, mtime: 't', contentType: 'text/plain' }
const resources = { cpuPct: 12.5, loadavg: [0.1, 0.2, 0.3], memUsedMb: 1, memTotalMb: 2, cpus: 8 }

const without = (o: object, key: string) => Object.fromEntries(Object.entries(o).filter(([k]) => k !== key))

type Case = [string, (v: unknown) => unknown, unknown]

const accepted: Case[] = [
  ['status minimal', r.decodeRuntimeStatus, status],
  ['status with optionals', r.decodeRuntimeStatus, { ...status, current_plan: 'EP-1', current_phase: '', started_at: 't' }],
  ['plan', r.decodePlanSummary, plan],
  ['plan without phase or module', r.decodePlanSummary, without(without(plan, 'phase'), 'module')],
  ['plan with phase null', r.decodePlanSummary, { ...plan, phase: null }],
  ['empty plan list', r.decodePlanList, []],
  ['pause ok', r.decodePauseAnswer, { ok: true }],
  ['pause status', r.decodePauseAnswer, status],
  ['resources without gpu', r.decodeSystemResources, resources],
  ['resources with bare gpu', r.decodeSystemResources, { ...resources, gpu: { name: 'g' } }],
  ['providers active null', r.decodeProviderStatus, { active: null, providers: [] }],
  ['run with exit null and signal', r.decodeTargetRunResult, { ...run, exitCode: null, signal: 'SIGKILL' }],
  ['run with large integer exit', r.decodeTargetRunResult, { ...run, exitCode: 1e3 }],
  ['launch checks', r.decodeLaunchChecks, launch],
  ['generate', r.decodeGenerateResult, { plan_id: 'EP-2', title: 't', status: 'draft', source: 'template' }],
  ['decision list', r.decodeDecisionList, [decision, { ...decision, supersedes: 'D-0', provider: 'p', model: 'm', backend: 'b' }]],
  ['decision detail', r.decodeDecisionDetail, { ...decision, body: '', runtime_version: '1' }],
  ['halt list', r.decodeHaltList, [halt]],
  ['target listing', r.decodeTargetListing, { root: '/t', files: [entry] }],
  ['target file', r.decodeTargetFileContent, { ...entry, content: '' }],
]

const rejected: Case[] = [
  ['status null', r.decodeRuntimeStatus, null],
  ['status array', r.decodeRuntimeStatus, [status]],
  ['status state outside the set', r.decodeRuntimeStatus, { ...status, state: 'sleeping' }],
  ['status version missing', r.decodeRuntimeStatus, without(status, 'runtime_version')],
  ['status optional null', r.decodeRuntimeStatus, { ...status, current_plan: null }],
  ['status optional number', r.decodeRuntimeStatus, { ...status, started_at: 5 }],
  ['plan phase number', r.decodePlanSummary, { ...plan, phase: 3 }],
  ['plan module null', r.decodePlanSummary, { ...plan, module: null }],
  ['plan touches with a number', r.decodePlanSummary, { ...plan, touches: ['a', 1] }],
  ['plan room deactivated bad element', r.decodePlanSummary, { ...plan, room: { ...room, deactivated: [{ role: 'x', at: 't' }] } }],
  ['plan list with one element lacking room', r.decodePlanList, [plan, without(plan, 'room')]],
  ['plan list not an array', r.decodePlanList, { 0: plan }],
  ['ok false', r.decodeOkAnswer, { ok: false }],
  ['ok as text', r.decodeOkAnswer, { ok: 'true' }],
  ['shutdown answered with status', r.decodeOkAnswer, status],
  ['pause answered with junk', r.decodePauseAnswer, { ok: 1 }],
  ['resources gpu null', r.decodeSystemResources, { ...resources, gpu: null }],
  ['resources gpu memory null', r.decodeSystemResources, { ...resources, gpu: { name: 'g', memUsedMb: null } }],
  ['resources cpu Infinity', r.decodeSystemResources, { ...resources, cpuPct: Infinity }],
  ['resources cpu NaN', r.decodeSystemResources, { ...resources, cpuPct: NaN }],
  ['resources loadavg text', r.decodeSystemResources, { ...resources, loadavg: ['1'] }],
  ['providers without active', r.decodeProviderStatus, { providers: [] }],
  ['providers active partial', r.decodeProviderStatus, { active: { provider: 'p' }, providers: [] }],
  ['provider available as text', r.decodeProviderStatus, { active: null, providers: [{ id: 'a', label: 'b', model: 'c', available: 'yes', detail: '' }] }],
  ['run exit fractional', r.decodeTargetRunResult, { ...run, exitCode: 1.5 }],
  ['run exit missing', r.decodeTargetRunResult, without(run, 'exitCode')],
  ['run signal missing', r.decodeTargetRunResult, without(run, 'signal')],
  ['launch warmup duration missing', r.decodeLaunchChecks, { ...launch, warmup: without(launch.warmup, 'durationMs') }],
  ['launch node reachable missing', r.decodeLaunchChecks, { ...launch, nodes: { ...launch.nodes, entries: [{ address: 'a', advertisedMaxTier: null, reason: null }] } }],
  ['launch update state outside the set', r.decodeLaunchChecks, { ...launch, update: { ...launch.update, state: 'later' } }],
  ['launch member missing', r.decodeLaunchChecks, without(launch, 'codebaseSummary')],
  ['generate source other', r.decodeGenerateResult, { plan_id: 'EP-2', title: 't', status: 'draft', source: 'human' }],
  ['decision supersedes null', r.decodeDecisionList, [{ ...decision, supersedes: null }]],
  ['decision list with one element lacking its role', r.decodeDecisionList, [decision, without(decision, 'deciding_role')]],
  ['decision detail without runtime version', r.decodeDecisionDetail, { ...decision, body: '' }],
  ['halt without filePath', r.decodeHaltList, [without(halt, 'filePath')]],
  ['halt with a numeric time', r.decodeHaltList, [{ ...halt, written_at: 5 }]],
  ['target listing with a bad entry', r.decodeTargetListing, { root: '/t', files: [entry, { ...entry, size: '3' }] }],
  ['target file without content', r.decodeTargetFileContent, entry],
]

describe('decoders', () => {
  it.each(accepted)('accepts %s', (_name, decode, value) => {
    expect(decode(value)).not.toBe(INVALID)
  })
  it.each(rejected)('rejects %s', (_name, decode, value) => {
    expect(decode(value)).toBe(INVALID)
  })

  it('builds a fresh record with only the listed members', () => {
    const input = { ...status, extra: 1, current_plan: 'EP-1' }
    const out = r.decodeRuntimeStatus(input)
    expect(out).toEqual({ state: 'running', runtime_version: '1.0.0', current_plan: 'EP-1' })
    expect(out).not.toBe(input)
  })

  it('keeps absent, optional and nullable members apart', () => {
    const out = r.decodePlanSummary(without(without(plan, 'phase'), 'module'))
    expect(out).toMatchObject({ phase: null })
    expect(Object.keys(out as object)).not.toContain('module')
    const gpu = r.decodeSystemResources({ ...resources, gpu: { name: 'g', memTotalMb: 4 } })
    expect(gpu).toMatchObject({ gpu: { name: 'g', memTotalMb: 4 } })
    expect(Object.keys((gpu as { gpu: object }).gpu)).toEqual(['name', 'memTotalMb'])
  })

  it.each([
    ['command-passed', 'command-passed'],
    ['passed', undefined],
    [null, undefined],
    [true, undefined],
  ])('takes verification %j over as %j', (verification, expected) => {
    const decision = { decision_id: 'D', phase: 'p', decided_at: 't', deciding_role: 'r', verification }
    const out = r.decodePlanDecision(decision) as Record<string, unknown>
    expect(out).not.toBe(INVALID)
    expect(out.verification).toBe(expected)
    expect('verification' in out).toBe(expected !== undefined)
  })

  it('decodes the plan detail with decision records', () => {
    const detail = { ...plan, body: 'text', decisions: [{ decision_id: 'D', phase: 'p', decided_at: 't', deciding_role: 'r' }] }
    expect(r.decodePlanDetail(detail)).not.toBe(INVALID)
    expect(r.decodePlanDetail({ ...detail, decisions: ['D'] })).toBe(INVALID)
  })

  it('decodes pause answers as ok true', () => {
    expect(r.decodePauseAnswer(status)).toEqual({ ok: true })
  })
})
