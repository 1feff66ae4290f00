// The snapshot digest sees what a job sees: a retry after an edit anywhere a job can read runs
// the job again, and what cannot be read is named in the attempt's log.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { mkdir, rename, symlink, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { call, startStandIn, tempDir } from './harness.js'
import { ciSetup, project } from './ci-harness.js'

describe('snapshot', () => {
  it('runs a job again after an edit in node_modules, in a nested .git, or behind a link that leads outside', async () => {
    const outside = join(await tempDir(), 'shared.txt')
    await writeFile(outside, 'one\n')
    const target = await project({
      'corvane.ci.yaml': 'jobs:\n  check:\n    steps:\n      - run: "true"\n',
      'node_modules/a/node_modules/b/index.js': 'module.exports = 1\n',
      'vendor/lib/.git/config': '[core]\n',
    })
    await symlink(outside, join(target, 'shared.txt'))
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      let last = ((await ci.start('explicit')).json as { attemptId: string }).attemptId
      assert.equal((await ci.finished(last)).state, 'passed')
      const retry = async () => {
        last = ((await ci.start('explicit', { retryOfAttemptId: last })).json as { attemptId: string }).attemptId
        return (await ci.finished(last)).jobs[0].state
      }
      assert.equal(await retry(), 'reused')
      // Each edit keeps the size: only the times tell it.
      const edits: [string, string, string][] = [
        ['deep in node_modules', join(target, 'node_modules/a/node_modules/b/index.js'), 'module.exports = 2\n'],
        ['in a nested .git', join(target, 'vendor/lib/.git/config'), '[user]\n'],
        ['behind a link that leads outside', outside, 'two\n'],
      ]
      for (const [where, file, text] of edits) {
        await writeFile(file, text)
        assert.equal(await retry(), 'passed', where)
        assert.equal(await retry(), 'reused', `${where}, unchanged since`)
      }
    } finally {
      await rt.stop()
    }
  })

  it('names a file past PATH_MAX in the log of the attempt', async () => {
    const target = await project({ 'corvane.ci.yaml': 'jobs:\n  check:\n    steps:\n      - run: "true"\n' })
    // Two chains, each of a path well under PATH_MAX, the one moved to the end of the other.
    const chain = Array.from({ length: 9 }, () => 'd'.repeat(250))
    await mkdir(join(target, 'deep', ...chain), { recursive: true })
    await mkdir(join(target, 'tail', ...chain), { recursive: true })
    await writeFile(join(target, 'tail', ...chain, 'far.txt'), 'x\n')
    await rename(join(target, 'tail'), join(target, 'deep', ...chain, 'tail'))
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const attempt = await ci.finished(((await ci.start('explicit')).json as { attemptId: string }).attemptId)
      const job = attempt.jobs[0]
      const log = (await call(rt, `/ci/runs/${attempt.attemptId}/jobs/${job.jobAttemptId}/logs?${ci.q}&limit=1000000`)).json as { entries: { text: string }[] }
      const named = log.entries.map((e) => e.text).filter((t) => t.startsWith('[corvane] not in the snapshot, could not be read: deep/'))
      assert.equal(named.length, 1, JSON.stringify(log.entries.slice(0, 5)).slice(0, 800))
      assert.match(named[0], /\(ENAMETOOLONG\)$/)
    } finally {
      await rt.stop()
      spawnSync('rm', ['-rf', target])
    }
  })
})
