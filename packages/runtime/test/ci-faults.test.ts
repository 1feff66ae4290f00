// A CI run that breaks ends its attempt, whatever broke it, and the next attempt runs; a cancel
// ends an attempt at any point of it; an artifact of any size is recorded.
import assert from 'node:assert/strict'
import { mkdir, open, rm, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { call, startStandIn, until, type StandIn } from './harness.js'
import { ciSetup, project } from './ci-harness.js'

type Step = { stepId: string; state: string; exit?: { reason: string | null } }
type Job = { jobId: string; jobAttemptId: string; state: string; steps: Step[]; artifacts: { name: string; sizeBytes: number; digest: string }[] }
type Ci = Awaited<ReturnType<typeof ciSetup>>

const upload = (name: string, path: string) => `      - uses: actions/upload-artifact@v4\n        with:\n          name: ${name}\n          path: ${path}\n`
const workflow = (jobs: Record<string, string>) =>
  `name: W\non: push\njobs:\n${Object.entries(jobs).map(([id, steps]) => `  ${id}:\n    runs-on: ubuntu-latest\n    steps:\n${steps}`).join('')}`

async function sparse(path: string, size: number): Promise<void> {
  const file = await open(path, 'w')
  await file.truncate(size)
  await file.close()
}

const jobsOf = async (ci: Ci, id: string) => ((await ci.attempt(id)) as unknown as { jobs: Job[] }).jobs
const logText = async (rt: StandIn, ci: Ci, id: string, job: Job) =>
  ((await call(rt, `/ci/runs/${id}/jobs/${job.jobAttemptId}/logs?${ci.q}&limit=1000000`)).json as { entries: { text: string }[] }).entries.map((e) => e.text)

async function run(ci: Ci, pipelineId: string) {
  const started = await ci.start(pipelineId)
  assert.equal(started.status, 200, started.text)
  const { attemptId } = started.json as { attemptId: string }
  const done = await ci.finished(attemptId)
  return { attemptId, state: done.state, jobs: (done as unknown as { jobs: Job[] }).jobs }
}

const cancel = (rt: StandIn, ci: Ci, id: string) => call(rt, `/ci/runs/${id}/cancel`, { method: 'POST', headers: ci.headers, json: { projectId: ci.projectId } })

describe('ci faults', () => {
  it('ends an attempt that breaks as failed, with the reason on its step and in its log, and runs the next', async () => {
    const files = {
      '.github/workflows/nul.yml': workflow({ nul: '      - name: holds a NUL\n        run: "echo a\\0b"\n' }),
      '.github/workflows/gone.yml': workflow({
        remove: `      - run: rm -rf "$PWD"\n${upload('report', 'report.txt')}`,
        after: '      - run: echo never printed\n',
      }),
      'package.json': JSON.stringify({ scripts: { test: 'true' } }),
      'report.txt': 'built\n',
    }
    const target = await project(files)
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const nul = await run(ci, 'actions-nul')
      assert.equal(nul.state, 'failed')
      const [nulJob] = nul.jobs
      assert.equal(nulJob.state, 'failed')
      assert.equal(nulJob.steps[0].state, 'failed')
      assert.match(nulJob.steps[0].exit?.reason ?? '', /null bytes/)
      assert.ok((await logText(rt, ci, nul.attemptId, nulJob)).some((t) => /^\[corvane\] the step could not start: .*null bytes/.test(t)))
      assert.equal((await run(ci, 'local-package-test')).state, 'passed')

      const gone = await run(ci, 'actions-gone')
      assert.equal(gone.state, 'failed')
      const [remove, after] = gone.jobs
      assert.deepEqual(remove.steps.map((s) => s.state), ['passed', 'failed'])
      assert.match(remove.steps[1].exit?.reason ?? '', /ENOENT/)
      assert.ok((await logText(rt, ci, gone.attemptId, remove)).some((t) => t.startsWith('[corvane] ') && t.includes('ENOENT')))
      assert.equal(after.state, 'failed')
      assert.equal(after.steps[0].exit?.reason, `the working directory ${target} does not exist`)
      assert.ok((await logText(rt, ci, gone.attemptId, after)).includes(`[corvane] the step could not start: the working directory ${target} does not exist`))

      for (const [path, text] of Object.entries(files)) {
        await mkdir(join(target, path, '..'), { recursive: true })
        await writeFile(join(target, path), text)
      }
      assert.equal((await run(ci, 'local-package-test')).state, 'passed')
    } finally {
      await rt.stop()
    }
  })

  it('records an artifact over 2 GiB, read as a stream', async () => {
    const target = await project({ '.github/workflows/big.yml': workflow({ big: upload('big', 'big.bin') }) })
    await sparse(join(target, 'big.bin'), 2_600_000_000)
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const big = await run(ci, 'actions-big')
      assert.equal(big.state, 'passed', rt.stderr())
      // sha256 of 2,600,000,000 zero bytes (head -c 2600000000 /dev/zero | sha256sum)
      assert.deepEqual(big.jobs[0].artifacts.map((a) => [a.name, a.sizeBytes, a.digest]), [
        ['big', 2_600_000_000, 'sha256:3649a3c5c65690134b5b4aa5e5429cdf49fad0f71c7d678f721b595c2aec346f'],
      ])
    } finally {
      await rm(join(target, 'big.bin'), { force: true })
      await rt.stop()
    }
  })

  it('cancels an attempt while it is queued and while it reads an artifact, and runs the next', async () => {
    const target = await project({
      '.github/workflows/huge.yml': workflow({ huge: upload('huge', 'huge.bin') }),
      'package.json': JSON.stringify({ scripts: { test: 'echo ran' } }),
    })
    // Far more than could be read in the test's time: only a cancel ends this read.
    await sparse(join(target, 'huge.bin'), 4 * 2 ** 40)
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const reading = ((await ci.start('actions-huge')).json as { attemptId: string }).attemptId
      await until(async () => (await jobsOf(ci, reading))[0].steps[0].state === 'running')
      const queued = ((await ci.start('local-package-test')).json as { attemptId: string }).attemptId
      assert.equal((await ci.attempt(queued)).state, 'queued')
      const answer = await cancel(rt, ci, queued)
      assert.equal(answer.status, 200, answer.text)
      assert.equal((answer.json as { state: string }).state, 'cancelled')

      assert.equal((await cancel(rt, ci, reading)).status, 200)
      const ended = await ci.finished(reading)
      assert.equal(ended.state, 'cancelled')
      assert.deepEqual((await jobsOf(ci, reading))[0].steps.map((s) => s.state), ['cancelled'])
      // The queued attempt never ran, and the next one does.
      const [never] = await jobsOf(ci, queued)
      assert.equal(never.state, 'not-run')
      assert.ok(!(await logText(rt, ci, queued, never)).includes('ran'))
      assert.equal((await run(ci, 'local-package-test')).state, 'passed')
    } finally {
      await rm(join(target, 'huge.bin'), { force: true })
      await rt.stop()
    }
  })
})
