// Event stream, test controls, bearer mode and the target folder's limits.
import assert from 'node:assert/strict'
import { mkdir, symlink, writeFile } from 'node:fs/promises'
import { createServer, request, type ServerResponse } from 'node:http'
import { connect, type AddressInfo, type Socket } from 'node:net'
import { EventHub, maxBacklogBytes } from '../src/events/hub.js'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { call, startStandIn, tempDir, until, type StandIn } from './harness.js'

// Reads an event stream as raw text until `done` says enough.
function openStream(rt: StandIn, headers: Record<string, string> = {}) {
  let text = ''
  let status = 0
  let ended = false
  const req = request(`${rt.url}/events`, { headers })
  const opened = new Promise<void>((resolveOpen, reject) => {
    req.on('response', (res) => {
      status = res.statusCode ?? 0
      res.setEncoding('utf8')
      res.on('data', (d: string) => (text += d))
      res.on('end', () => (ended = true))
      resolveOpen()
    })
    req.on('error', reject)
  })
  req.end()
  return { opened, text: () => text, status: () => status, ended: () => ended, close: () => req.destroy() }
}

// Sent as written, with no headers but the given ones (fetch adds fetch metadata of its own).
function rawGet(rt: StandIn, path: string, headers: Record<string, string>): Promise<{ status: number; headers: Record<string, unknown> }> {
  return new Promise((done, reject) => {
    const req = request({ host: '127.0.0.1', port: rt.port, path, headers }, (res) => {
      res.resume()
      done({ status: res.statusCode ?? 0, headers: res.headers })
    })
    req.on('error', reject)
    req.end()
  })
}

// A request written by hand on a socket; resolves with what came back once the server closed.
// Sends head and whatever body() writes, and hangs up once the whole answer (its head and
// Content-Length bytes) is in, as a client does that has its answer; a body writer that
// never ends stops there.
function rawRequest(rt: StandIn, head: string, body: (socket: Socket) => void): Promise<string> {
  return new Promise((done, reject) => {
    const socket = connect(rt.port, '127.0.0.1')
    let answer = ''
    const complete = () => {
      const end = answer.indexOf('\r\n\r\n')
      const length = /\r\ncontent-length: *(\d+)/i.exec(answer.slice(0, end))
      return end >= 0 && length !== null && Buffer.byteLength(answer.slice(end + 4)) >= Number(length[1])
    }
    socket.setEncoding('utf8')
    socket.on('data', (d: string) => {
      answer += d
      if (complete()) socket.destroy()
    })
    socket.on('close', () => done(answer))
    socket.on('error', (err) => (answer === '' ? reject(err) : done(answer)))
    socket.write(head)
    body(socket)
  })
}

describe('event backlog', () => {
  it('drops a client that reads nothing once a few MiB wait for it, and keeps the others', async () => {
    const hub = new EventHub()
    const held: ServerResponse[] = []
    const server = createServer((_req, res) => {
      hub.attach(res)
      held.push(res)
    })
    await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
    const port = (server.address() as AddressInfo).port
    try {
      // One client that asks for the stream and never reads its socket, one that reads.
      const stalled = connect(port, '127.0.0.1')
      stalled.write('GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
      stalled.pause()
      const reader = openStream({ url: `http://127.0.0.1:${port}` } as StandIn)
      await reader.opened
      await until(async () => held.length === 2)
      const data = 'e'.repeat(1024)
      let most = 0
      for (let i = 0; i < 20_000; i++) {
        hub.publish('plan.picked', { i, data })
        most = Math.max(most, ...held.map((res) => (res.destroyed ? 0 : res.writableLength)))
        // The reader keeps up as a browser would.
        if (i % 100 === 0) await new Promise((next) => setImmediate(next))
      }
      assert.equal(hub.size, 1)
      assert.ok(most <= maxBacklogBytes, `${most} bytes waited for one client`)
      await until(async () => reader.text().includes('"i":19999'))
      reader.close()
      stalled.destroy()
    } finally {
      hub.closeAll()
      server.close()
    }
  })
})

describe('request bodies', () => {
  let rt: StandIn
  before(async () => {
    rt = await startStandIn()
  })
  after(() => rt.stop())

  it('answers 413 past the body limit, with a length or chunked and endless, and 408 when a body stalls', async () => {
    const post = (framing: string) => `POST /blueprint/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n${framing}\r\n`
    const chunk = 'x'.repeat(64 * 1024)
    const endless = (socket: Socket) => {
      const more = () => {
        while (socket.writable && socket.write(`${chunk.length.toString(16)}\r\n${chunk}\r\n`));
      }
      socket.on('drain', more)
      more()
    }
    const cases: [string, string, (socket: Socket) => void, RegExp][] = [
      ['declared too long', post('Content-Length: 2097152\r\n'), (s) => s.write('x'.repeat(2 * 1024 * 1024)), /^HTTP\/1\.1 413 /],
      ['chunked, endless', post('Transfer-Encoding: chunked\r\n'), endless, /^HTTP\/1\.1 413 /],
      ['stalled', post('Content-Length: 100\r\n'), (s) => s.write('{"idea": "'), /^HTTP\/1\.1 408 /],
    ]
    await Promise.all(
      cases.map(async ([what, head, body, want]) => {
        const answer = await rawRequest(rt, head, body)
        assert.match(answer, want, what)
        assert.match(answer, /"error":"(body too large|request timeout)"/, what)
      }),
    )
    assert.equal((await call(rt, '/status')).status, 200)
  })
})

describe('event stream and test controls', () => {
  let rt: StandIn
  before(async () => {
    rt = await startStandIn({ env: { CORVANE_TEST_CONTROLS: '1' } })
  })
  after(() => rt.stop())

  it('opens with a comment and carries crew, named and unnamed events', async () => {
    const s = openStream(rt)
    await s.opened
    assert.equal(s.status(), 200)
    await until(async () => s.text().startsWith(':'))
    await call(rt, '/blueprint/generate', { method: 'POST', json: { idea: 'stream me' } })
    await until(async () => s.text().includes('event: plan.generated\n'))
    await call(rt, '/__test/events', { method: 'POST', json: { event: 'plan.halted', data: { plan_id: 'EP-1' } } })
    await until(async () => s.text().includes('event: plan.halted\ndata: {"plan_id":"EP-1"}\n\n'))
    await call(rt, '/__test/events', { method: 'POST', json: { data: { hello: 1 } } })
    await until(async () => /\nid: \d+\ndata: \{"hello":1\}\n\n/.test(s.text()))
    await call(rt, '/__test/events/drop', { method: 'POST', json: {} })
    await until(async () => s.ended())
  })

  it('announces the crew going idle and starting again', async () => {
    const s = openStream(rt)
    await s.opened
    await until(async () => {
      await call(rt, '/__test/crew/step', { method: 'POST', json: { count: 5 } })
      return ((await call(rt, '/status')).json as { state: string }).state === 'idle'
    })
    await until(async () => s.text().includes('event: orchestrator.idle\n'))
    const before = s.text().length
    await call(rt, '/blueprint/generate', { method: 'POST', json: { idea: 'wake the crew' } })
    await until(async () => s.text().slice(before).includes('event: orchestrator.started\n'))
    assert.equal(((await call(rt, '/status')).json as { state: string }).state, 'running')
    s.close()
  })

  it('refuses the stream on request, then allows it again', async () => {
    await call(rt, '/__test/events/refuse', { method: 'POST', json: { refuse: true } })
    const refused = await call(rt, '/events')
    assert.equal(refused.status, 503)
    await call(rt, '/__test/events/refuse', { method: 'POST', json: { refuse: false } })
    const s = openStream(rt)
    await s.opened
    assert.equal(s.status(), 200)
    s.close()
  })

  it('cuts a body short after its status line when asked', async () => {
    await call(rt, '/__test/overrides', { method: 'POST', json: { path: '/plans', status: 200, rawBody: '[{"plan_id":"EP-1"}]', cutBody: true, times: 1 } })
    const cut = await fetch(`${rt.url}/plans`)
    assert.equal(cut.status, 200)
    await assert.rejects(cut.text())
    assert.equal((await call(rt, '/plans')).status, 200, 'a one-time cut ends')
  })

  it('overrides a route with a status, a body or a delay, and logs requests with headers', async () => {
    await call(rt, '/__test/requests', { method: 'DELETE' })
    await call(rt, '/__test/overrides', { method: 'POST', json: { method: 'GET', path: '/plans', status: 500, body: { error: 'boom' } } })
    const failed = await call(rt, '/plans')
    assert.equal(failed.status, 500)
    assert.deepEqual(failed.json, { error: 'boom' })
    await call(rt, '/__test/overrides', { method: 'POST', json: { path: '/status', status: 200, rawBody: 'not json', times: 1 } })
    assert.equal((await call(rt, '/status')).text, 'not json')
    assert.equal((await call(rt, '/status')).status, 200, 'a one-time override ends')
    await call(rt, '/__test/overrides', { method: 'POST', json: { path: '/halts', delayMs: 300 } })
    const started = Date.now()
    assert.equal((await call(rt, '/halts')).status, 200)
    assert.ok(Date.now() - started >= 250)
    await call(rt, '/__test/overrides', { method: 'DELETE' })
    assert.equal((await call(rt, '/plans')).status, 200)

    await call(rt, '/status', { headers: { 'x-probe': 'yes', authorization: 'Bearer abc' } })
    const log = (await call(rt, '/__test/requests')).json as { method: string; path: string; headers: Record<string, string> }[]
    const probe = log.find((r) => r.headers['x-probe'] === 'yes')!
    assert.equal(probe.path, '/status')
    assert.equal(probe.headers.authorization, 'Bearer [redacted]')
    assert.ok(!log.some((r) => r.path.startsWith('/__test/')))
  })
})

describe('test controls are off by default', () => {
  it('has no /__test/ routes without CORVANE_TEST_CONTROLS=1', async () => {
    const rt = await startStandIn({ env: { CORVANE_TEST_CONTROLS: '' } })
    try {
      assert.equal((await call(rt, '/__test/requests')).status, 404)
      assert.equal((await call(rt, '/__test/overrides', { method: 'POST', json: { path: '/plans', status: 500 } })).status, 404)
      assert.equal((await call(rt, '/plans')).status, 200)
    } finally {
      await rt.stop()
    }
  })
})

describe('bearer mode', () => {
  const token = 'tok-3f9a7c1e-secret'
  let rt: StandIn
  let ui: string
  before(async () => {
    ui = await tempDir()
    await writeFile(join(ui, 'index.html'), '<!doctype html>ui')
    rt = await startStandIn({ env: { CORVANE_RUNTIME_TOKEN: token, CORVANE_UI_DIST: ui, CORVANE_TEST_CONTROLS: '1' } })
  })
  after(() => rt.stop())

  it('answers 401 without the token and serves with it', async () => {
    const cases: [Record<string, string>, number][] = [
      [{}, 401],
      [{ authorization: 'Bearer wrong' }, 401],
      [{ authorization: token }, 401],
      [{ authorization: `Bearer ${token}x` }, 401],
      [{ authorization: `Bearer ${token}` }, 200],
      [{ authorization: `bearer ${token}` }, 200],
    ]
    for (const [headers, status] of cases) {
      for (const path of ['/status', '/plans', '/ci/inspect']) {
        assert.equal((await call(rt, path, { headers })).status, status, `${path} ${JSON.stringify(headers)}`)
      }
    }
    const denied = (await call(rt, '/status')).json as { error: unknown; detail: unknown }
    assert.ok(typeof denied.error === 'string' && typeof denied.detail === 'string', JSON.stringify(denied))
    assert.equal((await call(rt, '/events')).status, 401)
    assert.equal((await call(rt, '/__test/requests')).status, 401)
    assert.equal((await call(rt, '/pause', { method: 'POST', body: '{}' })).status, 401)
  })

  it('still serves the interface page, which cannot send the header', async () => {
    const page = await call(rt, '/')
    assert.equal(page.status, 200)
    assert.equal(page.text, '<!doctype html>ui')
  })

  it('never puts the token in an answer, the request log or its output', async () => {
    const auth = { authorization: `Bearer ${token}` }
    const bodies: string[] = []
    for (const path of ['/status', '/system/providers', '/system/launch', '/__test/requests', '/nope']) {
      bodies.push((await call(rt, path, { headers: auth })).text)
    }
    bodies.push((await call(rt, '/status')).text)
    for (const body of bodies) assert.ok(!body.includes(token), body)
    assert.ok(!rt.stdout().includes(token) && !rt.stderr().includes(token))
  })
})

describe('target folder', () => {
  let rt: StandIn
  let hasty: StandIn
  before(async () => {
    const base = await tempDir()
    const target = join(base, 'target')
    await mkdir(join(target, 'site'), { recursive: true })
    await writeFile(join(base, 'secret.txt'), 'outside')
    await writeFile(join(target, 'site', 'my page.html'), '<p>page</p>')
    await writeFile(join(target, 'inside.txt'), 'inside')
    await symlink(join(base, 'secret.txt'), join(target, 'leak.txt'))
    await symlink(join(target, 'inside.txt'), join(target, 'alias.txt'))
    await writeFile(join(target, 'hang.sh'), 'sleep 30 & wait')
    // Exits at once, but the job it leaves behind holds the output open.
    await writeFile(join(target, 'linger.sh'), 'sleep 30 &\necho started')
    await writeFile(join(target, 'loud.sh'), "head -c 400000 /dev/zero | tr '\\0' y")
    await writeFile(join(target, 'env.js'), 'console.log(process.env.CORVANE_RUNTIME_TOKEN ?? "none")')
    await writeFile(join(target, 'fail.sh'), 'echo bad >&2; exit 7')
    rt = await startStandIn({ target, env: { CORVANE_RUNTIME_TOKEN: 'rt-token' } })
    // A second stand-in with a short time limit, so the other runs never meet it on a busy machine.
    hasty = await startStandIn({ target, env: { CORVANE_TARGET_RUN_TIMEOUT_MS: '500' } })
  })
  after(async () => {
    await rt.stop()
    await hasty.stop()
  })
  const auth = { authorization: 'Bearer rt-token' }

  it('lists only what lies inside, links included when they stay inside', async () => {
    const listing = (await call(rt, '/target/files', { headers: auth })).json as { files: { path: string }[] }
    const paths = listing.files.map((f) => f.path)
    assert.ok(paths.includes('alias.txt') && paths.includes('site/my page.html'))
    assert.ok(!paths.includes('leak.txt'))
  })

  it('refuses escapes with 400', async () => {
    const escapes = ['../secret.txt', 'site/../../secret.txt', '/etc/passwd', '..\\secret.txt', 'leak.txt', 'C:/x', '']
    for (const path of escapes) {
      const a = await call(rt, `/target/file?path=${encodeURIComponent(path)}`, { headers: auth })
      assert.equal(a.status, 400, `${path}: ${a.text}`)
      const run = await call(rt, '/target/run', { method: 'POST', headers: auth, json: { path } })
      assert.equal(run.status, 400, `run ${path}: ${run.text}`)
    }
    // Sent as written: fetch would normalise dot segments away.
    for (const raw of ['/target/serve/%2e%2e/secret.txt', '/target/serve/../secret.txt', '/target/serve/..%2fsecret.txt', '/target/serve/leak.txt']) {
      assert.equal((await rawGet(rt, raw, auth)).status, 400, raw)
    }
  })

  it('keeps the runtime state out of reach when the target is the blueprint itself', async () => {
    const folder = join(await tempDir(), 'project')
    await mkdir(join(folder, '.corvane'), { recursive: true })
    await writeFile(join(folder, '.corvane', 'hook.sh'), 'echo ran')
    const same = await startStandIn({ blueprint: folder, args: ['run', '--blueprint', folder, '--target', folder] })
    try {
      for (const path of ['.corvane/ci-capability', '.corvane/state.json', './.corvane/ci-capability']) {
        assert.equal((await call(same, `/target/file?path=${encodeURIComponent(path)}`)).status, 400, path)
      }
      assert.equal((await call(same, '/target/serve/.corvane/ci-capability')).status, 400)
      assert.equal((await call(same, '/target/run', { method: 'POST', json: { path: '.corvane/hook.sh' } })).status, 400)
    } finally {
      await same.stop()
    }
  })

  it('serves raw files sandboxed, with their content type', async () => {
    const a = await call(rt, '/target/serve/site/my%20page.html', { headers: auth })
    assert.equal(a.status, 200)
    assert.equal(a.text, '<p>page</p>')
    assert.match(a.headers.get('content-type') ?? '', /text\/html/)
    assert.equal(a.headers.get('content-security-policy'), 'sandbox allow-scripts allow-forms allow-popups')
    assert.equal((await call(rt, '/target/serve/none.html', { headers: auth })).status, 404)
  })

  it('opens a page under a fresh frame scope, and lets only requests under a live scope read it from an opaque origin', async () => {
    const page = '/target/serve/site/my%20page.html'
    const navigate = (path: string) => rawGet(rt, path, { ...auth, 'sec-fetch-mode': 'navigate' })
    const open = async (path: string) => {
      const a = await navigate(path)
      assert.equal(a.status, 302, path)
      assert.equal(a.headers['cache-control'], 'no-store')
      const location = String(a.headers.location)
      assert.match(location, /^\/target\/serve\/~[A-Za-z0-9_-]{22}\/site\/my%20page\.html$/)
      return location
    }
    const scoped = await open(page)
    assert.notEqual(await open(page), scoped, 'each opening gets a scope of its own')
    const stale = `/target/serve/~${'A'.repeat(22)}/site/my%20page.html`

    const cases: [string, Record<string, string>, string | null][] = [
      [scoped, { origin: 'null' }, 'null'], // the opened page's module scripts and fetches
      [scoped, { origin: 'http://elsewhere.test' }, null],
      [scoped, {}, null],
      [page, { origin: 'null' }, null], // any other site's sandboxed frame
      [stale, { origin: 'null' }, null], // a guessed or forgotten scope
    ]
    for (const [path, headers, grant] of cases) {
      const a = await call(rt, path, { headers: { ...auth, ...headers } })
      assert.equal(a.status, 200, path)
      assert.equal(a.text, '<p>page</p>')
      assert.equal(a.headers.get('access-control-allow-origin'), grant, `${path} ${JSON.stringify(headers)}`)
      assert.equal(a.headers.get('content-security-policy'), 'sandbox allow-scripts allow-forms allow-popups')
    }
    // Opening under a live scope serves the page; under a stale one it moves to a fresh scope.
    assert.equal((await navigate(scoped)).status, 200)
    assert.notEqual(await open(stale), stale)
    // A missing file makes no scope.
    assert.equal((await navigate('/target/serve/none.html')).status, 404)

    // A browser without fetch metadata: no Origin means an opening, an Origin never does.
    assert.equal((await rawGet(rt, page, auth)).status, 302)
    const plain = await rawGet(rt, page, { ...auth, origin: 'null' })
    assert.equal(plain.status, 200)
    assert.equal(plain.headers['access-control-allow-origin'], undefined)

    // No scope opens a file to a caller without the token.
    assert.equal((await call(rt, scoped, { headers: { origin: 'null' } })).status, 401)
  })

  it('runs with a time limit and an output cap, and without the runtime token', async () => {
    const run = async (path: string, on = rt) =>
      (await call(on, '/target/run', { method: 'POST', headers: auth, json: { path } })).json as Record<string, unknown>
    const hung = await run('hang.sh', hasty)
    assert.equal(hung.exitCode, null)
    assert.equal(hung.signal, 'SIGKILL')
    assert.ok((hung.durationMs as number) < 10000)
    // A script that leaves a job behind ends the run when it ends, with its own status.
    const lingering = await run('linger.sh', hasty)
    assert.equal(lingering.exitCode, 0)
    assert.equal(lingering.stdout, 'started\n')
    assert.doesNotMatch(lingering.stderr as string, /time limit/)
    const loud = await run('loud.sh')
    assert.equal(loud.truncated, true)
    assert.equal((loud.stdout as string).length, 256 * 1024)
    assert.equal((await run('env.js')).stdout, 'none\n')
    const failed = await run('fail.sh')
    assert.equal(failed.exitCode, 7)
    assert.equal(failed.stderr, 'bad\n')
  })
})
