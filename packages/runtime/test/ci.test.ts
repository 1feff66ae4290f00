// Local CI: discovery, capability, real runs, paged logs, cancel, restart.
import assert from 'node:assert/strict'
import { mkdir, readdir, readFile, stat, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { call, startStandIn, tempDir, until } from './harness.js'
import { ciSetup, project, type Attempt } from './ci-harness.js'
import { historyLimits } from '../src/ci/service.js'

const workflow = `name: Checks
on: push
jobs:
  build:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - name: Print lines
        run: for i in 1 2 3 4 5 6 7 8 9 10; do echo "line $i"; done
  test:
    needs: build
    runs-on: ubuntu-latest
    steps:
      - run: echo failing >&2; exit 3
  after-test:
    needs: [test]
    runs-on: ubuntu-latest
    steps:
      - run: echo never
  slow:
    runs-on: ubuntu-latest
    steps:
      - uses: some/unknown-action@v1
`

describe('ci', () => {
  it('discovers workflows, package scripts and Makefile targets', async () => {
    const target = await project({
      '.github/workflows/checks.yml': workflow,
      '.github/workflows/checks.yaml': workflow,
      'package.json': JSON.stringify({ scripts: { test: 'node -e "1"' } }),
      'package-lock.json': '{}',
      'pnpm-lock.yaml': '',
      Makefile: 'build:\n\techo b\ntest:\n\techo t\n',
      '.github/workflows/broken.yml': 'jobs: [unclosed',
      // An empty step item and a bare word are odd, but must not break discovery.
      '.github/workflows/odd.yml': 'jobs:\n  lint:\n    runs-on: ubuntu-latest\n    steps:\n      -\n      - just-a-word\n      - run: echo hi\n',
    })
    const rt = await startStandIn({ target })
    try {
      const { inspection } = await ciSetup(rt)
      const kinds = Object.fromEntries(inspection.pipelines.map((p) => [p.pipelineId, p.source.kind]))
      assert.deepEqual(kinds, {
        'actions-checks': 'actions',
        'actions-checks-yml': 'actions',
        'actions-odd': 'actions',
        'local-package-test': 'package-script',
        'local-make-test': 'makefile',
      })
      const choices = (inspection.project as unknown as { unresolvedChoices: { id: string }[] }).unresolvedChoices.map((c) => c.id)
      assert.ok(choices.includes('package-manager'))
      assert.ok(choices.some((c) => c.startsWith('workflow-unreadable:broken')))
    } finally {
      await rt.stop()
    }
  })

  it('keeps the capability owner-only and refuses POSTs without it', async () => {
    const rt = await startStandIn({ target: await project({ 'package.json': JSON.stringify({ scripts: { test: 'true' } }) }) })
    try {
      const { capability, projectId } = await ciSetup(rt)
      const mode = (await stat(join(rt.blueprint, '.corvane', 'ci-capability'))).mode & 0o777
      assert.equal(mode, 0o600)
      const variants: Record<string, string>[] = [{}, { 'x-corvane-ci-capability': 'wrong' }, { 'x-corvane-ci-capability': '' }]
      for (const headers of variants) {
        for (const path of ['/ci/runs', '/ci/pipelines/local-package-test/preview', '/ci/runs/x/cancel']) {
          assert.equal((await call(rt, path, { method: 'POST', headers, json: { projectId } })).status, 403, path)
        }
      }
      assert.ok(!rt.stdout().includes(capability) && !rt.stderr().includes(capability))
    } finally {
      await rt.stop()
    }
  })

  it('runs jobs in order, records failures and blocked jobs, and pages the logs', async () => {
    const rt = await startStandIn({ target: await project({ '.github/workflows/checks.yml': workflow }) })
    try {
      const ci = await ciSetup(rt)
      const started = await ci.start('actions-checks')
      assert.equal(started.status, 200, started.text)
      const a = await ci.finished((started.json as { attemptId: string }).attemptId)
      assert.equal(a.state, 'failed')
      const states = Object.fromEntries(a.jobs.map((j) => [j.jobId, j.state]))
      assert.deepEqual(states, { build: 'passed', test: 'failed', 'after-test': 'blocked', slow: 'not-applicable' })
      assert.equal(a.jobs.find((j) => j.jobId === 'test')!.exit!.exitCode, 3)

      const build = a.jobs.find((j) => j.jobId === 'build')!
      const logs = (cursor?: string) =>
        call(rt, `/ci/runs/${a.attemptId}/jobs/${build.jobAttemptId}/logs?${ci.q}&limit=20${cursor ? `&cursor=${cursor}` : ''}`).then(
          (r) => r.json as { entries: { text: string }[]; hasMore: boolean; nextCursor: string },
        )
      const texts: string[] = []
      let page = await logs()
      texts.push(...page.entries.map((e) => e.text))
      while (page.hasMore) {
        page = await logs(page.nextCursor)
        texts.push(...page.entries.map((e) => e.text))
      }
      assert.equal(page.nextCursor, build.lastLogCursor)
      assert.deepEqual(texts.filter((t) => t.startsWith('line ')), Array.from({ length: 10 }, (_, i) => `line ${i + 1}`))
      const testJob = a.jobs.find((j) => j.jobId === 'test')!
      const testLog = (await call(rt, `/ci/runs/${a.attemptId}/jobs/${testJob.jobAttemptId}/logs?${ci.q}`)).json as { entries: { stream: string; text: string }[] }
      assert.ok(testLog.entries.some((e) => e.stream === 'stderr' && e.text === 'failing'))
    } finally {
      await rt.stop()
    }
  })

  it('repeats a start with the same idempotency key, and refuses a stale preview with 409', async () => {
    const target = await project({ 'package.json': JSON.stringify({ scripts: { test: 'true' } }) })
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const key = crypto.randomUUID()
      const first = await ci.start('local-package-test', { idempotencyKey: key })
      const again = await ci.start('local-package-test', { idempotencyKey: key })
      assert.deepEqual(again.json, first.json)
      // Two starts with one key at the same moment still make one attempt.
      const fresh = (await call(rt, `/ci/pipelines/local-package-test?${ci.q}`)).json as { previewDigest: string; pipeline: { source: { sourceDigest: string } } }
      const twin = () =>
        call(rt, '/ci/runs', {
          method: 'POST',
          headers: ci.headers,
          json: {
            projectId: ci.projectId,
            pipelineId: 'local-package-test',
            previewDigest: fresh.previewDigest,
            sourceDigest: fresh.pipeline.source.sourceDigest,
            idempotencyKey: '6f1c2d3e-0000-4000-8000-000000000001',
            trustProject: true,
          },
        })
      const twins = await Promise.all([twin(), twin()])
      assert.deepEqual(twins[0].json, twins[1].json)
      assert.equal(((await call(rt, `/ci/runs?${ci.q}`)).json as unknown[]).length, 2)
      const preview = (await call(rt, `/ci/pipelines/local-package-test?${ci.q}`)).json as { previewDigest: string; pipeline: { source: { sourceDigest: string } } }
      await writeFile(join(target, 'package.json'), JSON.stringify({ scripts: { test: 'false' } }))
      const stale = await call(rt, '/ci/runs', {
        method: 'POST',
        headers: ci.headers,
        json: { projectId: ci.projectId, pipelineId: 'local-package-test', previewDigest: preview.previewDigest, sourceDigest: preview.pipeline.source.sourceDigest, idempotencyKey: crypto.randomUUID(), trustProject: true },
      })
      assert.equal(stale.status, 409)
      const unknown = await ci.start('local-package-test', { previewDigest: 'nope' })
      assert.equal(unknown.status, 409)
    } finally {
      await rt.stop()
    }
  })

  it('cancels a running attempt and ends its process', async () => {
    const target = await project({ 'package.json': JSON.stringify({ scripts: { test: 'sleep 60' } }) })
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const { attemptId } = (await ci.start('local-package-test')).json as { attemptId: string }
      await until(async () => (await ci.attempt(attemptId)).jobs[0].state === 'running')
      const cancel = await call(rt, `/ci/runs/${attemptId}/cancel`, { method: 'POST', headers: ci.headers, json: { projectId: ci.projectId } })
      assert.equal(cancel.status, 200, cancel.text)
      const done = await ci.finished(attemptId)
      assert.equal(done.state, 'cancelled')
      assert.equal(done.cancellable, false)
      assert.equal(done.jobs[0].state, 'cancelled')
      const again = await call(rt, `/ci/runs/${attemptId}/cancel`, { method: 'POST', headers: ci.headers, json: { projectId: ci.projectId } })
      assert.equal(again.status, 409)
    } finally {
      await rt.stop()
    }
  })

  it('keeps an attempt cancellable while its step stops on SIGTERM', async () => {
    const script = "trap 'sleep 1; echo stopped; exit 143' TERM; echo ready; sleep 30 & wait"
    const target = await project({ 'package.json': JSON.stringify({ scripts: { test: script } }) })
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const { attemptId } = (await ci.start('local-package-test')).json as { attemptId: string }
      const job = (await ci.attempt(attemptId)).jobs[0].jobAttemptId
      await until(async () => {
        const page = (await call(rt, `/ci/runs/${attemptId}/jobs/${job}/logs?${ci.q}`)).json as { entries: { text: string }[] }
        return page.entries.some((e) => e.text === 'ready')
      })
      const cancel = () => call(rt, `/ci/runs/${attemptId}/cancel`, { method: 'POST', headers: ci.headers, json: { projectId: ci.projectId } })
      assert.equal((await cancel()).status, 200)
      const stopping = await ci.attempt(attemptId)
      assert.equal(stopping.state, 'running')
      assert.equal(stopping.cancellable, true)
      assert.equal((await cancel()).status, 200)
      const done = await ci.finished(attemptId)
      assert.equal(done.state, 'cancelled')
      assert.equal(done.cancellable, false)
    } finally {
      await rt.stop()
    }
  })

  it('records uploaded artifacts and reuses passed jobs on a retry of the same snapshot', async () => {
    const flag = join(await tempDir(), 'test-passes')
    const target = await project({
      '.github/workflows/ci.yml': `name: Reuse
on: push
jobs:
  build:
    runs-on: ubuntu-latest
    steps:
      - run: cat report.txt
      - uses: actions/upload-artifact@v4
        with:
          name: report
          path: report.txt
      - uses: actions/upload-artifact@v4
        with:
          name: outside
          path: ../outside.txt
  test:
    needs: build
    runs-on: ubuntu-latest
    steps:
      - run: test -f ${flag}
`,
      'report.txt': 'built\n',
    })
    await writeFile(join(target, '..', 'outside.txt'), 'not part of the project\n')
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const pipelineId = ci.inspection.pipelines.find((p) => p.source.kind === 'actions')!.pipelineId
      const first = (await ci.start(pipelineId)).json as { attemptId: string }
      const failed = await ci.finished(first.attemptId)
      const artifacts = (failed.jobs[0] as unknown as { artifacts: { name: string; sizeBytes: number; digest: string }[] }).artifacts
      assert.equal(failed.state, 'failed')
      assert.deepEqual(
        artifacts.map((a) => [a.name, a.sizeBytes, a.digest.startsWith('sha256:')]),
        [['report', 6, true]],
      )
      await writeFile(flag, '')
      const retry = (await ci.start(pipelineId, { retryOfAttemptId: first.attemptId })).json as { attemptId: string }
      const passed = await ci.finished(retry.attemptId)
      const jobs = passed.jobs as unknown as { jobId: string; state: string; reusedFromAttemptId?: string; artifacts: unknown[] }[]
      assert.equal(passed.state, 'passed')
      assert.deepEqual(
        jobs.map((j) => [j.jobId, j.state, j.reusedFromAttemptId]),
        [['build', 'reused', first.attemptId], ['test', 'passed', undefined]],
      )
      assert.equal(jobs[0].artifacts.length, 1)
    } finally {
      await rt.stop()
    }
  })

  it('runs a job again on a retry after an edit behind more files than the listing holds', async () => {
    const target = await project({
      'corvane.ci.yaml': 'jobs:\n  check:\n    steps:\n      - run: grep -q ok src/check.txt\n',
      'src/check.txt': 'ok\n',
    })
    // A virtual environment sorts before src/ and fills the listing on its own.
    await mkdir(join(target, '.venv'))
    await Promise.all(Array.from({ length: 5001 }, (_, i) => writeFile(join(target, '.venv', `f${String(i).padStart(5, '0')}`), '')))
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const first = (await ci.start('explicit')).json as { attemptId: string }
      assert.equal((await ci.finished(first.attemptId)).state, 'passed')
      // Same size: only the file's times tell the edit.
      await writeFile(join(target, 'src', 'check.txt'), 'no\n')
      const retry = (await ci.start('explicit', { retryOfAttemptId: first.attemptId })).json as { attemptId: string }
      const again = await ci.finished(retry.attemptId)
      assert.deepEqual(again.jobs.map((j) => [j.jobId, j.state]), [['check', 'failed']])
      assert.equal(again.state, 'failed')
    } finally {
      await rt.stop()
    }
  })

  it('runs nothing for an untrusted project unless the start asks for trust', async () => {
    const target = await project({ 'package.json': JSON.stringify({ scripts: { test: 'true' } }) })
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const missingTrust = async () =>
        ((await call(rt, `/ci/pipelines/local-package-test?${ci.q}`)).json as { missingTrust: boolean }).missingTrust
      assert.equal(await missingTrust(), true)
      const refused = await ci.start('local-package-test', { trustProject: false })
      assert.equal(refused.status, 400, refused.text)
      assert.equal(await missingTrust(), true)
      assert.equal(((await call(rt, `/ci/runs?${ci.q}`)).json as unknown[]).length, 0)
      const started = await ci.start('local-package-test')
      assert.equal(started.status, 200, started.text)
      assert.equal(await missingTrust(), false)
    } finally {
      await rt.stop()
    }
  })

  it('ends a step that outlives its time limit as timed-out', async () => {
    const target = await project({ 'package.json': JSON.stringify({ scripts: { test: 'sleep 30' } }) })
    const rt = await startStandIn({ target, env: { CORVANE_CI_STEP_TIMEOUT_MS: '300' } })
    try {
      const ci = await ciSetup(rt)
      const { attemptId } = (await ci.start('local-package-test')).json as { attemptId: string }
      const done = await ci.finished(attemptId)
      assert.equal(done.state, 'failed')
      assert.equal(done.jobs[0].state, 'timed-out')
    } finally {
      await rt.stop()
    }
  })

  it('sets an unreadable history aside instead of overwriting it', async () => {
    const blueprint = join(await tempDir(), 'bp')
    await mkdir(join(blueprint, '.corvane', 'ci'), { recursive: true })
    await writeFile(join(blueprint, '.corvane', 'ci', 'attempts.json'), '{"version":1,"attem')
    const rt = await startStandIn({ blueprint, target: await project({ 'package.json': JSON.stringify({ scripts: { test: 'true' } }) }) })
    try {
      const ci = await ciSetup(rt)
      assert.deepEqual((await call(rt, `/ci/runs?${ci.q}`)).json, [])
      const kept = (await readdir(join(blueprint, '.corvane', 'ci'))).filter((f) => f.startsWith('attempts.json.unreadable-'))
      assert.equal(kept.length, 1)
      assert.equal(await readFile(join(blueprint, '.corvane', 'ci', kept[0]), 'utf8'), '{"version":1,"attem')
    } finally {
      await rt.stop()
    }
  })

  it('keeps the newest attempts within the history\'s bounds, and no temporary file of a cut-off save', async () => {
    const target = await project({ 'corvane.ci.yaml': 'jobs:\n  main:\n    steps:\n      - run: echo one line\n' })
    const blueprint = join(await tempDir(), 'bp')
    const first = await startStandIn({ target, blueprint })
    const ci = await ciSetup(first)
    await ci.finished(((await ci.start('explicit')).json as { attemptId: string }).attemptId)
    assert.equal(await first.stop(), 0)
    const ciDir = join(blueprint, '.corvane', 'ci')
    const file = join(ciDir, 'attempts.json')
    const one = JSON.parse(await readFile(file, 'utf8')) as { attempts: { attempt: Attempt; logs: Record<string, { first: number; entries: unknown[] }> }[] }
    const [model] = one.attempts
    // 60 attempts, newest first: small ones meet the count, 200 KB ones the byte budget.
    for (const [lines, kept] of [[1, historyLimits.attempts], [2000, Math.floor(historyLimits.bytes / 200_000)]] as const) {
      const attempts = Array.from({ length: 60 }, (_, i) => {
        const id = `att-${String(i).padStart(3, '0')}`
        const copy = JSON.parse(JSON.stringify(model).replaceAll(model.attempt.attemptId, id)) as typeof model
        const [logId] = Object.keys(copy.logs)
        copy.logs[logId] = { first: 0, entries: Array.from({ length: lines }, () => ({ stream: 'stdout', text: 'x'.repeat(70) })) }
        return copy
      })
      await writeFile(file, JSON.stringify({ ...one, attempts }))
      await writeFile(join(ciDir, '.attempts.json.0123456789ab.tmp'), '{"version":1,"attem')
      const rt = await startStandIn({ target, blueprint })
      try {
        const history = (await call(rt, `/ci/runs?${ci.q}`)).json as Attempt[]
        assert.ok(Math.abs(history.length - kept) <= 1, `${history.length} kept of 60, about ${kept} expected`)
        assert.deepEqual(history.map((a) => a.attemptId), attempts.slice(0, history.length).map((a) => a.attempt.attemptId))
        assert.ok((await stat(file)).size <= historyLimits.bytes, `attempts.json is ${(await stat(file)).size} bytes`)
        assert.deepEqual((await readdir(ciDir)).filter((f) => f.endsWith('.tmp')), [])
        const job = history.at(-1)!.jobs[0]
        const page = (await call(rt, `/ci/runs/${history.at(-1)!.attemptId}/jobs/${job.jobAttemptId}/logs?${ci.q}`)).json as { entries: unknown[] }
        assert.equal(page.entries.length > 0, true)
      } finally {
        await rt.stop()
      }
    }
  })

  it('keeps the history across a restart and marks a cut-off attempt interrupted', async () => {
    const target = await project({ 'package.json': JSON.stringify({ scripts: { test: 'sleep 60' } }) })
    const blueprint = join(await tempDir(), 'bp')
    const first = await startStandIn({ target, blueprint })
    const ci = await ciSetup(first)
    const { attemptId } = (await ci.start('local-package-test')).json as { attemptId: string }
    await until(async () => (await ci.attempt(attemptId)).jobs[0].state === 'running')
    assert.equal(await first.stop(), 0)
    const second = await startStandIn({ target, blueprint })
    try {
      const history = (await call(second, `/ci/runs?${ci.q}`)).json as Attempt[]
      assert.equal(history.length, 1)
      assert.equal(history[0].attemptId, attemptId)
      assert.equal(history[0].state, 'interrupted')
      assert.equal(history[0].cancellable, false)
    } finally {
      await second.stop()
    }
  })
})
