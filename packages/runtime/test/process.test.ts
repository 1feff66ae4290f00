import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { mkdir, readdir, readFile, writeFile, stat } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, describe, it } from 'node:test'
import { checkoutUiDist } from '../src/config.js'
import { binPath, call, startStandIn, tempDir, until } from './harness.js'
import { ciSetup, project } from './ci-harness.js'

const here = dirname(fileURLToPath(import.meta.url))

describe('process', () => {
  const cleanups: (() => Promise<unknown>)[] = []
  after(async () => {
    for (const c of cleanups) await c()
  })

  for (const signal of ['SIGTERM', 'SIGINT'] as const) {
    it(`answers /status and ends cleanly on ${signal}`, async () => {
      const rt = await startStandIn()
      const res = await fetch(`${rt.url}/status`)
      assert.equal(res.status, 200)
      const body = (await res.json()) as Record<string, unknown>
      assert.ok(['idle', 'running', 'paused', 'shutting-down'].includes(body.state as string))
      assert.equal(typeof body.runtime_version, 'string')
      assert.equal(await rt.stop(signal), 0)
    })
  }

  it('serves the interface folder with index.html for unknown paths', async () => {
    const ui = await tempDir()
    await mkdir(join(ui, 'assets'))
    await writeFile(join(ui, 'index.html'), '<!doctype html><title>ui</title>')
    await writeFile(join(ui, 'assets', 'app.js'), 'console.log(1)')
    const rt = await startStandIn({ env: { CORVANE_UI_DIST: ui } })
    cleanups.push(() => rt.stop())
    const cases: [string, number, RegExp, string][] = [
      ['/', 200, /text\/html/, '<!doctype html><title>ui</title>'],
      ['/plans-page/deep/link', 200, /text\/html/, '<!doctype html><title>ui</title>'],
      ['/assets/app.js', 200, /javascript/, 'console.log(1)'],
      ['/assets/..%2f..%2fetc%2fpasswd', 200, /text\/html/, '<!doctype html><title>ui</title>'],
    ]
    for (const [path, status, type, text] of cases) {
      const res = await fetch(rt.url + path)
      assert.equal(res.status, status, path)
      assert.match(res.headers.get('content-type') ?? '', type, path)
      assert.equal(await res.text(), text, path)
    }
    // Under an API prefix an unknown path is an API error, never the interface's page.
    for (const path of ['/system/nope', '/plans/EP-0001/extra', '/target/files/x']) {
      const res = await fetch(rt.url + path)
      assert.equal(res.status, 404, path)
      assert.match(res.headers.get('content-type') ?? '', /application\/json/, path)
      assert.ok(typeof ((await res.json()) as { error?: unknown }).error === 'string', path)
    }
  })

  it('serves its checkout\'s built interface when no folder is given', async (t) => {
    const checkoutIndex = join(here, '..', '..', '..', '..', 'ui', 'dist', 'index.html')
    if (!existsSync(checkoutIndex)) return t.skip('the interface is not built')
    const rt = await startStandIn({ env: { CORVANE_UI_DIST: '' } })
    cleanups.push(() => rt.stop())
    const res = await fetch(`${rt.url}/`)
    assert.equal(res.status, 200)
    assert.equal(await res.text(), await readFile(checkoutIndex, 'utf8'))
  })

  it('finds the checkout from anywhere below it, and nothing outside one', async () => {
    const root = await tempDir()
    await mkdir(join(root, 'packages', 'runtime', 'dist'), { recursive: true })
    await writeFile(join(root, 'packages', 'runtime', 'package.json'), '{}')
    const from = join(root, 'packages', 'runtime', 'dist')
    assert.equal(checkoutUiDist(from), null)
    await mkdir(join(root, 'ui', 'dist'), { recursive: true })
    await writeFile(join(root, 'ui', 'dist', 'index.html'), 'ui')
    assert.equal(checkoutUiDist(from), join(root, 'ui', 'dist'))
    assert.equal(checkoutUiDist(await tempDir()), null)
  })

  it('listens on 127.0.0.1 only', async () => {
    const rt = await startStandIn()
    cleanups.push(() => rt.stop())
    const { networkInterfaces } = await import('node:os')
    const other = Object.values(networkInterfaces())
      .flat()
      .find((a) => a && a.family === 'IPv4' && !a.internal)
    if (other) {
      await assert.rejects(fetch(`http://${other.address}:${rt.port}/status`))
    }
    assert.equal((await fetch(`${rt.url}/status`)).status, 200)
  })

  it('init lays out a blueprint, refuses an existing one and starts afresh with --force', async () => {
    const dir = join(await tempDir(), 'new-project')
    const first = spawnSync(process.execPath, [binPath, 'init', dir, '--force'], { encoding: 'utf8' })
    assert.equal(first.status, 0, first.stderr)
    assert.ok((await stat(join(dir, '.corvane', 'halts'))).isDirectory())
    assert.match(await readFile(join(dir, 'blueprint.yaml'), 'utf8'), /name: "new-project"/)
    await writeFile(join(dir, 'notes.md'), 'mine')
    const again = spawnSync(process.execPath, [binPath, 'init', dir], { encoding: 'utf8' })
    assert.notEqual(again.status, 0)
    const forced = spawnSync(process.execPath, [binPath, 'init', dir, '--force'], { encoding: 'utf8' })
    assert.equal(forced.status, 0, forced.stderr)
    assert.equal(await readFile(join(dir, 'notes.md'), 'utf8'), 'mine')
  })

  it('exits 1 with a message when the port is taken', async () => {
    const rt = await startStandIn()
    cleanups.push(() => rt.stop())
    const dir = await tempDir()
    const r = spawnSync(process.execPath, [binPath, 'run', '--blueprint', join(dir, 'bp')], {
      encoding: 'utf8',
      env: { ...process.env, CORVANE_RUNTIME_PORT: String(rt.port) },
    })
    assert.equal(r.status, 1)
    assert.match(r.stderr, /cannot start on 127\.0\.0\.1:\d+/)
  })

  it('refuses a second runtime on a blueprint in use, with the port taken or free, and changes nothing', async () => {
    const blueprint = join(await tempDir(), 'bp')
    const target = await project({ 'package.json': JSON.stringify({ scripts: { test: 'sleep 60' } }) })
    const first = await startStandIn({ blueprint, target })
    cleanups.push(() => first.stop())
    const ci = await ciSetup(first)
    const { attemptId } = (await ci.start('local-package-test')).json as { attemptId: string }
    const dir = join(blueprint, '.corvane')
    // The running step is recorded, and the history on disk says so.
    await until(async () => /"state":"running","steps"/.test(await readFile(join(dir, 'ci', 'attempts.json'), 'utf8')))
    const files = ['ci-capability', 'state.json', 'ci/attempts.json', 'process-groups.json', 'runtime.lock']
    const read = async () => [await readdir(dir), ...(await Promise.all(files.map((f) => readFile(join(dir, f), 'utf8'))))]
    const before = await read()
    for (const port of [String(first.port), '0']) {
      const r = spawnSync(process.execPath, [binPath, 'run', '--blueprint', blueprint, '--target', target], {
        encoding: 'utf8',
        env: { ...process.env, CORVANE_RUNTIME_PORT: port },
      })
      assert.equal(r.status, 1, `port ${port}`)
      assert.equal(r.stderr, `corvane-runtime: the blueprint ${blueprint} is in use by another runtime (pid ${first.child.pid})\n`)
      assert.equal(r.stdout, '')
    }
    // init cannot help either, --force or not, and says what would.
    for (const force of [[], ['--force']]) {
      const r = spawnSync(process.execPath, [binPath, 'init', blueprint, ...force], { encoding: 'utf8' })
      assert.equal(r.status, 1)
      assert.equal(r.stderr, `corvane-runtime: the blueprint ${blueprint} is in use by another runtime (pid ${first.child.pid}); stop that runtime, then run init again\n`)
    }
    assert.deepEqual(await read(), before)
    const cancel = await call(first, `/ci/runs/${attemptId}/cancel`, { method: 'POST', headers: ci.headers, json: { projectId: ci.projectId } })
    assert.equal(cancel.status, 200, cancel.text)
  })

  it('starts over a lock whose holder is gone or whose PID now names another process', async () => {
    const blueprint = join(await tempDir(), 'bp')
    await mkdir(join(blueprint, '.corvane'), { recursive: true })
    const bootId = (await readFile('/proc/sys/kernel/random/boot_id', 'utf8')).trim()
    const gone = spawnSync('true').pid
    for (const holder of [{ pid: gone, startTicks: 1, bootId }, { pid: process.pid, startTicks: 1, bootId }, 'not a lock']) {
      await writeFile(join(blueprint, '.corvane', 'runtime.lock'), JSON.stringify(holder))
      const rt = await startStandIn({ blueprint })
      assert.equal(JSON.parse(await readFile(join(blueprint, '.corvane', 'runtime.lock'), 'utf8')).pid, rt.child.pid)
      assert.equal(await rt.stop(), 0, `${JSON.stringify(holder)}: ${rt.stderr()}`)
      // A clean stop takes its lock away.
      assert.equal(existsSync(join(blueprint, '.corvane', 'runtime.lock')), false)
    }
  })

  it('rejects a bad command line or settings with exit code 2', () => {
    const bad: [string[], Record<string, string>][] = [
      [['run', '--blueprint', 'x'], { CORVANE_RUNTIME_PORT: '70000' }],
      [['run', '--blueprint', 'x'], { CORVANE_SIM_SPEED: 'fast' }],
    ]
    for (const [args, env] of bad) {
      const r = spawnSync(process.execPath, [binPath, ...args], { encoding: 'utf8', env: { ...process.env, ...env } })
      assert.equal(r.status, 2, JSON.stringify(env))
    }
  })

  it('rejects a bad command line with exit code 2', () => {
    for (const args of [['run'], ['bogus'], ['run', '--blueprint']]) {
      const r = spawnSync(process.execPath, [binPath, ...args], { encoding: 'utf8' })
      assert.equal(r.status, 2, args.join(' '))
    }
  })
})
