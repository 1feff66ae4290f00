// The CI records have one definition, which the stand-in builds its answers
// from and the interface's screens are typed by. Every kind of live CI answer
// is checked here, strictly (a member the definition does not name fails too),
// through the interface's own records module.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { after, before, describe, it } from 'node:test'
import { tsImport } from 'tsx/esm/api'
import * as wire from '../src/ci/wire.js'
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

describe('CI records', { skip: !existsSync(recordsFile) && 'no ui/ beside the runtime' }, () => {
  let rt: StandIn
  let ui: typeof wire
  before(async () => {
    ui = (await tsImport(recordsFile, import.meta.url)) as typeof wire
    rt = await startStandIn({
      target: await project({
        '.github/workflows/checks.yml': workflow,
        'package.json': JSON.stringify({ scripts: { test: 'echo ok' } }),
        'corvane.ci.yaml': 'jobs:\n  main:\n    steps:\n      - run: echo one\n      - name: no command\n',
      }),
    })
  })
  after(() => rt.stop())

  it('the interface reads the shared definitions, and nothing of its own', async () => {
    assert.deepEqual(Object.keys(ui).sort(), Object.keys(wire).filter((k) => k.startsWith('Ci') || k === 'problemsOf').sort())
  })

  it('every CI answer of the stand-in matches them', async () => {
    const conforms = (check: wire.Check<unknown>, value: unknown, what: string) =>
      assert.deepEqual(ui.problemsOf(check, value), [], `${what}: ${JSON.stringify(value)?.slice(0, 300)}`)
    const ci = await ciSetup(rt)
    const inspection = (await call(rt, '/ci/inspect')).json as wire.CiInspection
    conforms(ui.CiInspection, inspection, 'inspect')
    assert.ok(inspection.pipelines.length >= 3)
    for (const { pipelineId } of inspection.pipelines) {
      conforms(ui.CiPreview, (await call(rt, `/ci/pipelines/${pipelineId}?${ci.q}`)).json, `preview ${pipelineId}`)
      const options: wire.CiPreviewOptions = { includeWorkingChanges: false, packageManager: 'npm', budget: { cpuUnits: 2, maxJobs: 1, memoryMiB: 512 } }
      const reviewed = await call(rt, `/ci/pipelines/${pipelineId}/preview`, { method: 'POST', headers: ci.headers, json: { projectId: ci.projectId, options } })
      conforms(ui.CiPreview, reviewed.json, `reviewed preview ${pipelineId}`)
    }
    const started = (await ci.start('actions-checks')).json
    conforms(ui.CiStartResult, started, 'start')
    const { attemptId } = started as wire.CiStartResult
    const done = (await ci.finished(attemptId)) as unknown as wire.CiAttempt
    conforms(ui.CiAttempt, done, 'attempt')
    assert.equal(done.jobs[0]!.artifacts.length, 1)
    conforms(ui.CiAttemptList, (await call(rt, `/ci/runs?${ci.q}`)).json, 'history')
    for (const job of done.jobs) {
      const page = (await call(rt, `/ci/runs/${attemptId}/jobs/${job.jobAttemptId}/logs?${ci.q}&limit=64`)).json
      conforms(ui.CiLogPage, page, `log ${job.jobId}`)
    }
  })

  it('the checks catch what drifted before', () => {
    const step = { id: 's', name: 'S', kind: 'run', command: 'true', location: { path: 'ci.yml' } }
    const cases: [string, unknown, string][] = [
      ['a step without its location', { ...step, location: undefined }, '$.location: want record, got undefined'],
      ['a member nobody defined', { ...step, extra: 1 }, '$.extra: not in the definition'],
      ['a location line as text', { ...step, location: { path: 'x', line: '3' } }, '$.location.line: want integer, got "3"'],
    ]
    for (const [what, value, problem] of cases) assert.deepEqual(ui.problemsOf(ui.CiStep, value), [problem], what)
    assert.deepEqual(ui.problemsOf(ui.CiStep, { ...step, kind: 'some-new-kind' }), [], 'any kind is text')
  })
})
