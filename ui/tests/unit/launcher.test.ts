import { describe, expect, it } from 'vitest'
import type { PlanSummary } from '../../src/api/records'
import {
  ideaSupportLine,
  launchConditions,
  openProjectKey,
  previousPlans,
  type LaunchInputs,
} from '../../src/launcher/launchConditions'

const base: LaunchInputs = {
  statusPhase: 'success',
  plansPhase: 'success',
  retryRequested: false,
  retryInFlight: false,
  hasCurrentEngagement: false,
}

describe('launcher conditions', () => {
  // columns: ready, failed, checking, alert shown, entry shell shown, checking before start
  it.each([
    ['first load, nothing yet', { statusPhase: 'idle', plansPhase: 'idle' }, [false, false, false, false, true, true]],
    ['loading', { statusPhase: 'loading', plansPhase: 'success' }, [false, false, false, false, true, true]],
    ['both loaded', {}, [true, false, false, false, true, false]],
    ['both loaded, engaged', { hasCurrentEngagement: true }, [true, false, false, false, false, false]],
    ['status failed', { statusPhase: 'error' }, [false, true, false, true, true, false]],
    ['plans failed while engaged', { plansPhase: 'error', hasCurrentEngagement: true }, [false, true, false, false, false, true]],
    ['retry in flight', { statusPhase: 'loading', plansPhase: 'error', retryRequested: true, retryInFlight: true }, [false, true, true, true, true, false]],
    ['retry settled, still failing', { statusPhase: 'error', retryRequested: true }, [false, true, false, true, true, false]],
    ['retry asked, reads pending', { statusPhase: 'loading', plansPhase: 'loading', retryRequested: true }, [false, false, true, true, true, false]],
    ['retry keeps the shell though engaged', { statusPhase: 'error', retryRequested: true, hasCurrentEngagement: true }, [false, true, false, true, true, false]],
  ] as const)('%s', (_, change, expected) => {
    const c = launchConditions({ ...base, ...change })
    expect([c.ready, c.failed, c.checking, c.alertShown, c.entryShellShown, c.checkingBeforeStart]).toEqual(expected)
  })

  it.each([
    [{ statusPhase: 'idle' }, 'Checking the local runtime before you start. Your idea will stay here.'],
    [{ statusPhase: 'error' }, 'Starting from an idea is unavailable until the local runtime responds.'],
    [{ statusPhase: 'loading', retryRequested: true, retryInFlight: true }, 'Waiting for the local runtime check to finish. Your idea will stay here.'],
    [{}, ''],
  ] as const)('support line for %j', (change, line) => {
    expect(ideaSupportLine(launchConditions({ ...base, ...change }))).toBe(line)
  })

  it('lists earlier plans without the in-flight and halted ones, in list order', () => {
    const plan = (plan_id: string, status: PlanSummary['status']) => ({ plan_id, status }) as PlanSummary
    const plans = [plan('EP-1', 'done'), plan('EP-2', 'in-flight'), plan('EP-3', 'draft'), plan('EP-4', 'halted'), plan('EP-5', 'abandoned')]
    expect(previousPlans(plans).map((p) => p.plan_id)).toEqual(['EP-1', 'EP-3', 'EP-5'])
    expect(previousPlans(undefined)).toEqual([])
  })

  it.each([
    ['MacIntel', 'Command+O'],
    ['macOS', 'Command+O'],
    ['Linux x86_64', 'Control+O'],
    ['Win32', 'Control+O'],
  ])('platform %s opens projects with %s', (platform, key) => {
    expect(openProjectKey(platform)).toBe(key)
  })
})
