// Child processes as a user meets them: runs that end with their script,
// heavy output, and nothing left running after the runtime is killed.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { parseStat } from '../src/proc/stamp.js'
import { lineCutMark, maxLineLength } from '../src/ci/logs.js'
import { call, startStandIn, tempDir, until } from './harness.js'
import { ciSetup, project } from './ci-harness.js'

// A process that still runs (a zombie waits only for its parent to reap it).
async function alive(pid: number): Promise<boolean> {
  const stat = parseStat(await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => ''))
  return stat !== undefined && !stat.zombie
}

const readPid = async (dir: string, name: string) => {
  const text = await until(async () => (await readFile(join(dir, name), 'utf8').catch(() => '')).trim() || undefined)
  return Number(text)
}

const explicit = (steps: string[]) =>
  `name: Checks\njobs:\n  main:\n    steps:\n${steps.map((run) => `      - run: ${JSON.stringify(run)}\n`).join('')}`

describe('runs', () => {
  it('ends a run when its script ends, with its status, and ends what it left behind', async () => {
    const leaveJob = 'sleep 100 & echo $! > bg.pid; exit 0'
    const target = await project({
      'leave.sh': leaveJob.replace('bg.pid', 'target-bg.pid'),
      'corvane.ci.yaml': explicit([leaveJob.replace('bg.pid', 'ci-bg.pid')]),
    })
    const rt = await startStandIn({ target })
    try {
      const run = (await call(rt, '/target/run', { method: 'POST', json: { path: 'leave.sh' } })).json as Record<string, unknown>
      assert.equal(run.exitCode, 0)
      assert.ok((run.durationMs as number) < 2000, `${run.durationMs} ms`)
      assert.doesNotMatch(run.stderr as string, /time limit/)
      assert.equal(await alive(await readPid(target, 'target-bg.pid')), false)

      const ci = await ciSetup(rt)
      const { attemptId } = (await ci.start('explicit')).json as { attemptId: string }
      const done = await ci.finished(attemptId)
      const bg = await readPid(target, 'ci-bg.pid')
      const ended = (await stat(join(target, 'ci-bg.pid'))).mtimeMs
      assert.equal(done.state, 'passed')
      assert.equal(done.jobs[0].exit!.exitCode, 0)
      const full = (await call(rt, `/ci/runs/${attemptId}?${ci.q}`)).json as { endedAt: string }
      assert.ok(Date.parse(full.endedAt) - ended < 2000, `ended ${Date.parse(full.endedAt) - ended} ms after the script`)
      assert.equal(await alive(bg), false)
    } finally {
      await rt.stop()
    }
  })

  it('leaves no process of a step or a target run after a kill -9 and a restart', async () => {
    const hold = (name: string) => `echo $$ > ${name}-lead.pid; sleep 100 & echo $! > ${name}-bg.pid; wait`
    const target = await project({ 'hold.sh': hold('target'), 'corvane.ci.yaml': explicit([hold('ci')]) })
    const blueprint = join(await tempDir(), 'bp')
    const first = await startStandIn({ target, blueprint })
    const ci = await ciSetup(first)
    const { attemptId } = (await ci.start('explicit')).json as { attemptId: string }
    void call(first, '/target/run', { method: 'POST', json: { path: 'hold.sh' } }).catch(() => undefined)
    const pids = {
      leaders: [await readPid(target, 'ci-lead.pid'), await readPid(target, 'target-lead.pid')],
      jobs: [await readPid(target, 'ci-bg.pid'), await readPid(target, 'target-bg.pid')],
    }
    first.child.kill('SIGKILL')
    await first.exited
    // The death signal ends the scripts themselves; what they started waits for the next start.
    await until(async () => !(await alive(pids.leaders[0]!)) && !(await alive(pids.leaders[1]!)))
    for (const pid of pids.jobs) assert.equal(await alive(pid), true, `job ${pid} outlived the runtime`)

    const second = await startStandIn({ target, blueprint })
    try {
      const all = [...pids.leaders, ...pids.jobs]
      const left = async () => (await Promise.all(all.map(alive))).some(Boolean)
      await until(async () => !(await left())).catch(() => assert.fail(`still running: ${all.join(' ')}`))
      const history = (await call(second, `/ci/runs?${ci.q}`)).json as { attemptId: string; state: string }[]
      assert.deepEqual(history.map((a) => [a.attemptId, a.state]), [[attemptId, 'interrupted']])
    } finally {
      await second.stop()
    }
  })

  it('leaves alone the groups of a runtime that still runs on the same blueprint', async () => {
    const blueprint = join(await tempDir(), 'bp')
    const other = spawn('sleep', ['100'], { detached: true, stdio: 'ignore' })
    try {
      const stamp = async (pid: number) => parseStat(await readFile(`/proc/${pid}/stat`, 'utf8'))!.startTicks
      const bootId = (await readFile('/proc/sys/kernel/random/boot_id', 'utf8')).trim()
      await mkdir(join(blueprint, '.corvane'), { recursive: true })
      const list = {
        owner: { pid: process.pid, startTicks: await stamp(process.pid), bootId },
        groups: [{ pgid: other.pid, startTicks: await stamp(other.pid!), bootId }],
      }
      await writeFile(join(blueprint, '.corvane', 'process-groups.json'), JSON.stringify(list))
      const rt = await startStandIn({ blueprint })
      await rt.stop()
      assert.equal(await alive(other.pid!), true)
    } finally {
      other.kill('SIGKILL')
    }
  })

  it('keeps the window of a heavy step, marks the cap, and stores only the window', async () => {
    const overCap = 17 * 1024 * 1024
    const target = await project({
      'corvane.ci.yaml': explicit([`yes line | head -c ${overCap}`, `head -c ${overCap} /dev/zero | tr '\\0' x`]),
    })
    const rt = await startStandIn({ target })
    try {
      const ci = await ciSetup(rt)
      const { attemptId } = (await ci.start('explicit')).json as { attemptId: string }
      const done = await ci.finished(attemptId)
      assert.equal(done.state, 'passed')
      const job = done.jobs[0]
      const end = Number(job.lastLogCursor)
      const page = (cursor: number) =>
        call(rt, `/ci/runs/${attemptId}/jobs/${job.jobAttemptId}/logs?${ci.q}&cursor=${cursor}&limit=1048576`).then(
          (a) => a.json as { entries: { stream: string; text: string }[]; omittedBefore: boolean; nextCursor: string },
        )
      const tail = await page(end - 4)
      assert.deepEqual(
        tail.entries.map((e) => [e.stream, e.text.length > 1000 ? `${e.text.slice(0, 4)}…${e.text.slice(-lineCutMark.length)}` : e.text]),
        [
          ['system', '[corvane] stdout truncated at 16 MiB; the rest of it was dropped'],
          ['system', `$ head -c ${overCap} /dev/zero | tr '\\0' x`],
          ['stdout', `xxxx…${lineCutMark}`],
          ['system', '[corvane] stdout truncated at 16 MiB; the rest of it was dropped'],
        ],
      )
      assert.equal(tail.entries[2]!.text.length, maxLineLength + lineCutMark.length)
      // The window: the first step's lines up to the cap, its newest 10,000 lines at most.
      const start = await page(0)
      assert.equal(start.omittedBefore, true)
      const first = Number(start.nextCursor) - start.entries.length
      assert.ok(end - first <= 10_000, `window of ${end - first} lines`)
      assert.ok(start.entries.slice(0, 100).every((e) => e.text === 'line'))

      // Bound: each job stores at most 10,000 lines and 2 MiB of text.
      const stored = (await stat(join(rt.blueprint, '.corvane', 'ci', 'attempts.json'))).size
      assert.ok(stored < 3 * 1024 * 1024, `attempts.json is ${stored} bytes`)
    } finally {
      await rt.stop()
    }
  })
})
