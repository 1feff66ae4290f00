// The interface defines the CI records (ui/src/ci/records.ts); every kind of
// live CI answer of the stand-in is run through those decoders here, strictly:
// an answer must decode, and decode to itself, so a member the interface does
// not name (which its decoders drop) fails too.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { after, before, describe, it } from 'node:test'
import { tsImport } from 'tsx/esm/api'
import type * as wire from '../src/ci/wire.js'
import { call, startStandIn, type StandIn } from './harness.js'
import { ciSetup, project } from './ci-harness.js'

const recordsFile = fileURLToPath(new URL('../../../../ui/src/ci/records.ts', import.meta.url))

const workflow = `name: Checks
on: push
jobs:
  build:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - run: echo built > out.txt
      - uses: actions/upload-artifact@v4
        with: { name: out, path: out.txt }
  later:
    needs: build
    runs-on: ubuntu-latest
    steps:
      - uses: some/unknown-action@v1
`

type Decoder = (value: unknown) => unknown
type Records = Record<string, Decoder>

/** What the interface's decoder makes of a value: the same value, or why not. */
function problemOf(decode: Decoder, value: unknown): string | null {
  const decoded = decode(value)
  if (typeof decoded === 'symbol') return 'rejected'
  try {
    assert.deepEqual(decoded, value)
    return null
  } catch (err) {
    return `members the interface does not name: ${(err as Error).message}`
  }
}

describe('CI records', { skip: !existsSync(recordsFile) && 'no ui/ beside the runtime' }, () => {
  let rt: StandIn
  let ui: Records
  before(async () => {
    ui = (await tsImport(recordsFile, import.meta.url)) as Records
    rt = await startStandIn({
      target: await project({
        '.github/workflows/checks.yml': workflow,
        'package.json': JSON.stringify({ scripts: { test: 'echo ok' } }),
        'corvane.ci.yaml': 'jobs:\n  main:\n    steps:\n      - run: echo one\n      - name: no command\n',
      }),
    })
  })
  after(() => rt.stop())

  it('every CI answer of the stand-in matches them', async () => {
    const conforms = (decoder: string, value: unknown, what: string) =>
      assert.equal(problemOf(ui[decoder]!, value), null, `${what}: ${JSON.stringify(value)?.slice(0, 300)}`)
    const ci = await ciSetup(rt)
    const inspection = (await call(rt, '/ci/inspect')).json as wire.CiInspection
    conforms('decodeCiInspection', inspection, 'inspect')
    assert.ok(inspection.pipelines.length >= 3)
    for (const { pipelineId } of inspection.pipelines) {
      conforms('decodeCiPreview', (await call(rt, `/ci/pipelines/${pipelineId}?${ci.q}`)).json, `preview ${pipelineId}`)
      const options = { includeWorkingChanges: false, packageManager: 'npm', budget: { cpuUnits: 2, maxJobs: 1, memoryMiB: 512 } }
      const reviewed = await call(rt, `/ci/pipelines/${pipelineId}/preview`, { method: 'POST', headers: ci.headers, json: { projectId: ci.projectId, options } })
      conforms('decodeCiPreview', reviewed.json, `reviewed preview ${pipelineId}`)
    }
    const started = (await ci.start('actions-checks')).json
    conforms('decodeCiStartResult', started, 'start')
    const { attemptId } = started as wire.CiStartResult
    const done = (await ci.finished(attemptId)) as unknown as wire.CiAttempt
    conforms('decodeCiAttempt', done, 'attempt')
    assert.equal(done.jobs[0]!.artifacts.length, 1)
    conforms('decodeCiAttemptList', (await call(rt, `/ci/runs?${ci.q}`)).json, 'history')
    for (const job of done.jobs) {
      const page = (await call(rt, `/ci/runs/${attemptId}/jobs/${job.jobAttemptId}/logs?${ci.q}&limit=64`)).json
      conforms('decodeCiLogPage', page, `log ${job.jobId}`)
    }
  })

  it('the checks catch what drifted before', () => {
    const step = { id: 's', name: 'S', kind: 'run', command: 'true', location: { path: 'ci.yml' } }
    const cases: [string, unknown, RegExp][] = [
      ['a step without its location', { ...step, location: undefined }, /^rejected$/],
      ['a member nobody defined', { ...step, extra: 1 }, /^members the interface does not name/],
      ['a location line as text', { ...step, location: { path: 'x', line: '3' } }, /^rejected$/],
      ['a null command', { ...step, command: null }, /^rejected$/],
    ]
    for (const [what, value, problem] of cases) assert.match(problemOf(ui.decodeCiStep!, value) ?? 'accepted', problem, what)
    assert.equal(problemOf(ui.decodeCiStep!, { ...step, kind: 'some-new-kind' }), null, 'any kind is text')
  })
})
