// The CI records: the interface's decoders define them, and the stand-in's own types for what it
// writes (every answer) must say the same (checked by the type checker, run with the tests).
import { describe, expect, expectTypeOf, it } from 'vitest'
import type * as Standin from '../../../packages/runtime/src/ci/wire'
import { INVALID } from '../../src/api/decode'
import * as records from '../../src/ci/records'

describe('CI records', () => {
  it('are the stand-in’s types, member for member', () => {
    expectTypeOf<records.CiInspection>().toEqualTypeOf<Standin.CiInspection>()
    expectTypeOf<records.CiPreview>().toEqualTypeOf<Standin.CiPreview>()
    expectTypeOf<records.CiStartResult>().toEqualTypeOf<Standin.CiStartResult>()
    expectTypeOf<records.CiAttempt>().toEqualTypeOf<Standin.CiAttempt>()
    expectTypeOf<records.CiLogPage>().toEqualTypeOf<Standin.CiLogPage>()
  })

  const location = { path: '.github/workflows/ci.yml', line: 4 }
  const budget = { maxJobs: 1, cpuUnits: 2, memoryMiB: 512 }
  it.each([
    ['a location without its line', records.decodeCiLocation, { path: 'ci.yml' }, true],
    ['a location line as text', records.decodeCiLocation, { ...location, line: '4' }, false],
    ['a step of a kind nobody knows', records.decodeCiStep, { id: 's', name: 'S', kind: 'matrix', location }, true],
    ['a step with a null command', records.decodeCiStep, { id: 's', name: 'S', kind: 'run', command: null, location }, false],
    ['a budget of zero jobs', records.decodeCiBudget, { ...budget, maxJobs: 0 }, false],
    ['a budget of half a unit', records.decodeCiBudget, { ...budget, cpuUnits: 0.5 }, false],
    ['an exit by signal', records.decodeCiExit, { exitCode: null, signal: 'SIGTERM', reason: null }, true],
    ['an exit without its reason', records.decodeCiExit, { exitCode: 0, signal: null }, false],
    ['a start that does not trust the project', records.decodeCiStartRequest, { projectId: 'p', pipelineId: 'q', previewDigest: 'd', sourceDigest: 's', idempotencyKey: 'k', trustProject: false }, false],
    ['a log page at its end', records.decodeCiLogPage, { entries: [{ stream: 'stdout', text: 'ok' }], hasMore: false, nextCursor: null }, true],
    ['a log page without hasMore', records.decodeCiLogPage, { entries: [], nextCursor: null }, false],
  ] as const)('%s', (_, decode, value, accepted) => {
    const decoded = (decode as (v: unknown) => unknown)(value)
    if (accepted) expect(decoded).toEqual(value)
    else expect(decoded).toBe(INVALID)
  })
})
