// The simulated crew, its halts and persistence across restarts.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { binPath, call, startStandIn, tempDir, until } from './harness.js'

const controls = { CORVANE_TEST_CONTROLS: '1' }
type Plan = { plan_id: string; status: string; phase: string | null; room: { active: string[]; deactivated: unknown[] }; decisions: string[] }
type Halt = { plan_id: string; filename: string; filePath: string }

describe('crew', () => {
  it('moves a generated plan through its phases, halts it with a file, and resumes it', async () => {
    const rt = await startStandIn({ env: controls })
    try {
      // Finish the seeded work first so the generated plan is next.
      const gen = (await call(rt, '/blueprint/generate', { method: 'POST', json: { idea: 'billing export' } })).json as { plan_id: string }
      const haltsDir = join(rt.blueprint, '.corvane', 'halts')
      const plan = await until(async () => {
        await call(rt, '/__test/crew/step', { method: 'POST', json: {} })
        const p = (await call(rt, `/plans/${gen.plan_id}`)).json as Plan
        return p.status === 'halted' ? p : undefined
      })
      assert.equal(plan.phase, 'feasibility')
      assert.deepEqual(plan.room.active, ['TL'])
      const halts = (await call(rt, '/halts')).json as Halt[]
      const halt = halts.find((h) => h.plan_id === gen.plan_id)!
      assert.match(halt.filename, /^HALT-[a-z]+-EP-\d{4}\.md$/)
      assert.ok(existsSync(halt.filePath))
      assert.ok((await readdir(haltsDir)).includes(halt.filename))
      assert.match(await readFile(halt.filePath, 'utf8'), new RegExp(`${gen.plan_id} halted`))
      // Stepping does not move a halted plan.
      await call(rt, '/__test/crew/step', { method: 'POST', json: { count: 3 } })
      assert.equal(((await call(rt, `/plans/${gen.plan_id}`)).json as Plan).status, 'halted')

      const resumed = await call(rt, `/resume/${gen.plan_id}`, { method: 'POST', json: { input: 'approve a smaller budget' } })
      assert.equal(resumed.status, 200)
      assert.ok(!existsSync(halt.filePath))
      assert.equal((await call(rt, `/resume/${gen.plan_id}`, { method: 'POST', json: {} })).status, 409)
      await call(rt, '/__test/crew/step', { method: 'POST', json: {} })
      const after = (await call(rt, `/plans/${gen.plan_id}`)).json as { decisions: { decision_id: string; phase: string }[] }
      const last = after.decisions[after.decisions.length - 1]
      assert.equal(last.phase, 'feasibility')
      const body = ((await call(rt, `/decisions/${last.decision_id}`)).json as { body: string }).body
      assert.match(body, /approve a smaller budget/)
    } finally {
      await rt.stop()
    }
  })

  it('keeps plans, decisions and halts across a restart on the same blueprint', async () => {
    const blueprint = join(await tempDir(), 'bp')
    const first = await startStandIn({ blueprint, env: controls })
    await call(first, '/blueprint/generate', { method: 'POST', json: { idea: 'remember me' } })
    await call(first, '/__test/crew/step', { method: 'POST', json: { count: 4 } })
    const before = {
      plans: (await call(first, '/plans')).json,
      decisions: (await call(first, '/decisions?limit=1000')).json,
      halts: (await call(first, '/halts')).json as Halt[],
    }
    assert.equal(await first.stop(), 0)
    const second = await startStandIn({ blueprint, env: controls })
    try {
      assert.deepEqual((await call(second, '/plans')).json, before.plans)
      assert.deepEqual((await call(second, '/decisions?limit=1000')).json, before.decisions)
      assert.deepEqual((await call(second, '/halts')).json, before.halts)
      // Resuming after the restart removes the file the first run wrote.
      const halt = before.halts[0]
      assert.equal((await call(second, `/resume/${halt.plan_id}`, { method: 'POST', json: {} })).status, 200)
      assert.ok(!existsSync(halt.filePath))
    } finally {
      await second.stop()
    }
  })

  it('init --force on an existing blueprint leaves a working, fresh one', async () => {
    const blueprint = join(await tempDir(), 'bp')
    const first = await startStandIn({ blueprint })
    const halts = (await call(first, '/halts')).json as Halt[]
    await first.stop()
    // Without --force, a folder the runtime has worked in is left alone.
    const refused = spawnSync(process.execPath, [binPath, 'init', blueprint], { encoding: 'utf8' })
    assert.equal(refused.status, 1, refused.stderr)
    assert.ok(existsSync(halts[0].filePath) && existsSync(join(blueprint, '.corvane', 'state.json')))
    const r = spawnSync(process.execPath, [binPath, 'init', blueprint, '--force'], { encoding: 'utf8' })
    assert.equal(r.status, 0, r.stderr)
    assert.ok(!existsSync(halts[0].filePath), 'old halt files are gone')
    const second = await startStandIn({ blueprint })
    try {
      assert.equal((await call(second, '/status')).status, 200)
      assert.ok(((await call(second, '/plans')).json as unknown[]).length > 0)
    } finally {
      await second.stop()
    }
  })

  it('sets an unreadable state file aside instead of overwriting it', async () => {
    const blueprint = join(await tempDir(), 'bp')
    const first = await startStandIn({ blueprint })
    await first.stop()
    await writeFile(join(blueprint, '.corvane', 'state.json'), '{ truncated')
    const second = await startStandIn({ blueprint })
    try {
      assert.equal((await call(second, '/status')).status, 200)
      const kept = (await readdir(join(blueprint, '.corvane'))).filter((f) => f.startsWith('state.json.unreadable-'))
      assert.equal(kept.length, 1)
      assert.equal(await readFile(join(blueprint, '.corvane', kept[0]), 'utf8'), '{ truncated')
    } finally {
      await second.stop()
    }
  })

  it('removes the temporary files a killed run left of its own saves, and only those', async () => {
    const blueprint = join(await tempDir(), 'bp')
    const first = await startStandIn({ blueprint })
    await first.stop()
    const dir = join(blueprint, '.corvane')
    const names = ['.state.json.0123456789ab.tmp', '.state.json.mine.tmp', 'state.json.0123456789ab.tmp', '.halts.0123456789ab.tmp']
    for (const name of names) await writeFile(join(dir, name), '{ half')
    const halts = ['.HALT-budget-EP-0009.md.0123456789ab.tmp', '.notes.md.0123456789ab.tmp']
    for (const name of halts) await writeFile(join(dir, 'halts', name), '# half')
    await writeFile(join(dir, '.ci-capability.0123456789ab.tmp'), 'half')
    const second = await startStandIn({ blueprint })
    try {
      assert.equal((await call(second, '/status')).status, 200)
      const left = (await readdir(dir)).filter((f) => f.endsWith('.tmp')).sort()
      assert.deepEqual(left, names.slice(1).sort())
      assert.deepEqual((await readdir(join(dir, 'halts'))).filter((f) => f.endsWith('.tmp')), halts.slice(1))
    } finally {
      await second.stop()
    }
  })

  it('marks the build decision of a finished plan with its passed verification', async () => {
    const rt = await startStandIn()
    try {
      const plans = (await call(rt, '/plans')).json as Plan[]
      const done = plans.find((p) => p.status === 'done')
      assert.ok(done, JSON.stringify(plans.map((p) => p.status)))
      const detail = (await call(rt, `/plans/${done.plan_id}`)).json as { decisions: { phase: string; verification?: string }[] }
      const build = detail.decisions.filter((d) => d.phase === 'build')
      assert.ok(build.length > 0)
      assert.equal(build[build.length - 1].verification, 'command-passed')
    } finally {
      await rt.stop()
    }
  })

  it('runs the crew on its own timer when a speed is set', async () => {
    const rt = await startStandIn({ env: { CORVANE_SIM_SPEED: '100' } })
    try {
      const start = ((await call(rt, '/decisions?limit=1000')).json as unknown[]).length
      await until(async () => ((await call(rt, '/decisions?limit=1000')).json as unknown[]).length > start)
    } finally {
      await rt.stop()
    }
  })

  it('leaves its sample work in the target only with --apply, never overwriting a file', async () => {
    const base = await tempDir()
    const target = join(base, 'target')
    const mine = join(target, 'crew', 'ep-0001-sign-in-with-email-links', 'index.html')
    await mkdir(join(mine, '..'), { recursive: true })
    await writeFile(mine, 'my own page')
    const args = (apply: boolean) => ['run', '--blueprint', join(base, apply ? 'a' : 'b'), '--target', target, ...(apply ? ['--apply'] : [])]
    const plain = await startStandIn({ target, args: args(false) })
    const before = ((await call(plain, '/target/files')).json as { files: { path: string }[] }).files.map((f) => f.path)
    await plain.stop()
    assert.deepEqual(before, ['crew/ep-0001-sign-in-with-email-links/index.html'])
    const rt = await startStandIn({ target, args: args(true) })
    try {
      const paths = ((await call(rt, '/target/files')).json as { files: { path: string }[] }).files.map((f) => f.path)
      assert.ok(paths.includes('crew/ep-0001-sign-in-with-email-links/check.js'), paths.join())
      assert.equal(await readFile(mine, 'utf8'), 'my own page')
      const run = (await call(rt, '/target/run', { method: 'POST', json: { path: 'crew/ep-0001-sign-in-with-email-links/check.js' } })).json as { exitCode: number; stdout: string }
      assert.equal(run.exitCode, 0)
      assert.match(run.stdout, /EP-0001: 3 checks passed/)
    } finally {
      await rt.stop()
    }
  })

  it('pauses, and shuts down after answering', async () => {
    const rt = await startStandIn()
    assert.equal(((await call(rt, '/pause', { method: 'POST', body: '{}' })).json as { ok: boolean }).ok, true)
    assert.equal(((await call(rt, '/status')).json as { state: string }).state, 'paused')
    const shut = await call(rt, '/shutdown', { method: 'POST', body: '{}' })
    assert.deepEqual(shut.json, { ok: true })
    assert.equal(await rt.exited, 0)
    await rt.stop()
  })
})
