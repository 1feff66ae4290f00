import { describe, expect, it } from 'vitest'
import { liveEventNames } from '../api/liveEvents'
import { refetchesFor } from './eventRouting'

describe('event routing', () => {
  it.each([
    ['orchestrator.started', ['status']],
    ['orchestrator.anything-new', ['status']],
    ['plan.generated', ['plans']],
    ['plan.picked', ['status', 'plans', 'openPlan']],
    ['phase.decision', ['status', 'plans', 'openPlan', 'decisions']],
    ['plan.halted', ['status', 'plans', 'openPlan', 'halts']],
    ['plan.unknown', []],
    ['constructor', []],
  ])('%s repeats %j', (name, reads) => {
    expect(refetchesFor(name)).toEqual(reads)
  })

  it('routes every event the live loop listens to', () => {
    for (const name of liveEventNames) expect(refetchesFor(name).length, name).toBeGreaterThan(0)
  })
})
