// A blueprint that cannot be written: every request that needs a save answers with the cause
// and leaves the state as it was, in memory and on disk.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { open, mkdir, readFile, rm, writeFile } from 'node:fs/promises'
import { request } from 'node:http'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { binPath, call, startStandIn, tempDir, until, type StandIn } from './harness.js'
import { ciSetup, project } from './ci-harness.js'

const controls = { CORVANE_TEST_CONTROLS: '1' }

const planIds = async (rt: StandIn) => ((await call(rt, '/plans')).json as { plan_id: string }[]).map((p) => p.plan_id)

// Three new plans, a crew step and a CI start: each fails with the cause and changes nothing.
async function refusesEverySave(rt: StandIn, status: number, cause: string) {
  const plans = (await call(rt, '/plans')).text
  const ci = await ciSetup(rt)
  const history = (await call(rt, `/ci/runs?${ci.q}`)).text
  for (let i = 0; i < 3; i++) {
    const made = await call(rt, '/blueprint/generate', { method: 'POST', json: { idea: `phantom ${i}` } })
    assert.equal(made.status, status, made.text)
    assert.match((made.json as { detail: string }).detail, new RegExp(cause))
  }
  assert.equal((await call(rt, '/__test/crew/step', { method: 'POST', json: {} })).status, status)
  assert.equal((await ci.start('local-package-test')).status, status)
  assert.equal((await call(rt, '/plans')).text, plans)
  assert.equal((await call(rt, `/ci/runs?${ci.q}`)).text, history)
}

function mount(...args: string[]): boolean {
  return spawnSync('mount', args, { stdio: 'ignore' }).status === 0
}

// Writes to the file until the disk holds no more.
async function fill(file: string): Promise<void> {
  const filler = await open(file, 'w')
  await filler.write(Buffer.alloc(1024 * 1024)).catch(() => undefined)
  for (const size of [65536, 4096, 1]) {
    while (await filler.write(Buffer.alloc(size)).then(() => true, () => false));
  }
  await filler.close()
}

// Alive, and not only a zombie waiting to be reaped.
function runs(pid: number): boolean {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'))
  } catch {
    return false
  }
}

describe('storage', () => {
  it('refuses saves on a full and on a read-only blueprint, and a restart finds no phantom plan', async (t) => {
    const disk = await tempDir()
    if (!mount('-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', disk)) return t.skip('cannot mount a small file system here')
    try {
      const blueprint = join(disk, 'bp')
      const target = await project({ 'package.json': JSON.stringify({ scripts: { test: 'true' } }) })
      const first = await startStandIn({ blueprint, target, env: controls })
      const seeded = await planIds(first)
      await fill(join(disk, 'filler'))
      await refusesEverySave(first, 507, '^the blueprint folder is full: ').catch((e) => assert.fail(`${e}: ${first.stderr()}`))
      await rm(join(disk, 'filler'))
      assert.equal(await first.stop(), 0)

      const second = await startStandIn({ blueprint, target, env: controls })
      assert.deepEqual(await planIds(second), seeded)
      assert.ok(mount('-o', 'remount,ro', disk))
      await refusesEverySave(second, 500, '^the blueprint folder is read-only: ')
      assert.ok(mount('-o', 'remount,rw', disk))
      assert.equal(await second.stop(), 0)

      const third = await startStandIn({ blueprint, target, env: controls })
      assert.deepEqual(await planIds(third), seeded)
      const made = await call(third, '/blueprint/generate', { method: 'POST', json: { idea: 'real' } })
      assert.equal(made.status, 200, made.text)
      // The refused plans took no number.
      assert.equal((made.json as { plan_id: string }).plan_id, `EP-${String(seeded.length + 1).padStart(4, '0')}`)
      assert.equal(await third.stop(), 0)

      // A start on a read-only blueprint names the folder, not the address.
      assert.ok(mount('-o', 'remount,ro', disk))
      const r = spawnSync(process.execPath, [binPath, 'run', '--blueprint', blueprint], {
        encoding: 'utf8',
        env: { ...process.env, CORVANE_RUNTIME_PORT: '0' },
      })
      assert.equal(r.status, 1)
      assert.equal(r.stderr, `corvane-runtime: the blueprint folder is read-only: cannot write ${join(blueprint, '.corvane', 'runtime.lock')} (EROFS)\n`)
      // So does one on a blueprint the mount does not hold yet.
      const fresh = join(disk, 'new', 'bp')
      const n = spawnSync(process.execPath, [binPath, 'run', '--blueprint', fresh], { encoding: 'utf8', env: { ...process.env, CORVANE_RUNTIME_PORT: '0' } })
      assert.equal(n.status, 1)
      assert.equal(n.stderr, `corvane-runtime: the blueprint folder is read-only: cannot write ${join(fresh, '.corvane')} (EROFS)\n`)
    } finally {
      spawnSync('umount', ['-l', disk])
    }
  })

  it('ends cleanly on SIGTERM when the last save fails: exit 0, nothing left running', async (t) => {
    // The disk is full, or it has become read-only, by the time the runtime is stopped.
    const cases: [string, (disk: string) => Promise<unknown>, RegExp][] = [
      ['full', (disk) => fill(join(disk, 'filler')), /corvane-runtime: CI did not stop cleanly: the blueprint folder is full: cannot write .*attempts\.json \(ENOSPC\)\n/],
      ['read-only', async (disk) => assert.ok(mount('-o', 'remount,ro', disk)), /corvane-runtime: CI did not stop cleanly: the blueprint folder is read-only: cannot write .*attempts\.json \(EROFS\)\n/],
    ]
    for (const [what, spoil, said] of cases) {
      const disk = await tempDir()
      if (!mount('-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', disk)) return t.skip('cannot mount a small file system here')
      try {
        const pidFile = join(await tempDir(), 'pid')
        const target = await project({ 'hang.sh': `sleep 300 & echo $! > ${pidFile}; wait` })
        const rt = await startStandIn({ blueprint: join(disk, 'bp'), target })
        // A target run in flight, with a background job of its own, and an open event stream.
        const run = call(rt, '/target/run', { method: 'POST', json: { path: 'hang.sh' } }).catch(() => undefined)
        const stream = await new Promise<{ ended: Promise<void> }>((done, fail) => {
          request(`${rt.url}/events`, (res) => done({ ended: new Promise((end) => res.on('close', end).resume()) })).on('error', fail).end()
        })
        const sleeper = Number(await until(async () => (await readFile(pidFile, 'utf8').catch(() => '')).trim()))
        await spoil(disk)
        assert.equal(await rt.stop(), 0, `${what}: ${rt.stderr()}`)
        assert.match(rt.stderr(), said, what)
        await stream.ended
        await run
        assert.equal(runs(sleeper), false, `${what}: the run's background job ${sleeper} still runs`)
      } finally {
        spawnSync('umount', ['-l', disk])
      }
    }
  })

  it('keeps the state as it was when its file cannot be replaced', async () => {
    const blueprint = join(await tempDir(), 'bp')
    const rt = await startStandIn({ blueprint, env: controls })
    try {
      const seeded = await planIds(rt)
      // A folder in the state file's place: every save of the state fails, as on a broken disk.
      const stateFile = join(blueprint, '.corvane', 'state.json')
      await rm(stateFile)
      await mkdir(stateFile)
      await writeFile(join(stateFile, 'keep'), '')
      const made = await call(rt, '/blueprint/generate', { method: 'POST', json: { idea: 'lost' } })
      assert.equal(made.status, 500, made.text)
      assert.match((made.json as { detail: string }).detail, /^the blueprint folder cannot be written: cannot write .*state\.json \(E[A-Z]+\)$/)
      assert.deepEqual(await planIds(rt), seeded)
      await rm(stateFile, { recursive: true })
      const next = await call(rt, '/blueprint/generate', { method: 'POST', json: { idea: 'kept' } })
      assert.equal((next.json as { plan_id: string }).plan_id, `EP-${String(seeded.length + 1).padStart(4, '0')}`)
    } finally {
      await rt.stop()
    }
  })
})
