// Host names: a page whose name was rebound to 127.0.0.1 gets nothing from a runtime without a
// token; loopback names, the names the user allowed, and a token's holder do.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { writeFile } from 'node:fs/promises'
import { request } from 'node:http'
import { connect } from 'node:net'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { binPath, call, startStandIn, tempDir, type StandIn } from './harness.js'
import { project } from './ci-harness.js'

interface Sent {
  method?: string
  path: string
  host: string
  headers?: Record<string, string>
  body?: string
}

// fetch sets the Host itself; this sends the one given.
function send(rt: StandIn, { method = 'GET', path, host, headers = {}, body }: Sent): Promise<{ status: number; text: string }> {
  return new Promise((done, reject) => {
    const req = request({ host: '127.0.0.1', port: rt.port, method, path, headers: { ...headers, host } }, (res) => {
      let text = ''
      res.setEncoding('utf8')
      res.on('data', (d: string) => (text += d))
      res.on('end', () => done({ status: res.statusCode ?? 0, text }))
    })
    req.on('error', reject)
    req.end(body)
  })
}

const json = { 'content-type': 'application/json' }
// What a rebound page would ask for: state, a file holding credentials, CI, an action.
const asks = (host: string): Sent[] => [
  { path: '/plans', host },
  { path: '/target/file?path=.git/config', host },
  { path: '/ci/inspect', host },
  { path: '/', host },
  { method: 'POST', path: '/pause', host, headers: { ...json, origin: `http://${host}` }, body: '{}' },
]

describe('host names', () => {
  let open: StandIn
  let listed: StandIn
  let guarded: StandIn
  const token = 'tok-host-names-1'
  before(async () => {
    const target = await project({ '.git/config': '[remote "origin"]\n\turl = https://user:secret@example.org/repo.git\n' })
    const ui = await tempDir()
    await writeFile(join(ui, 'index.html'), '<!doctype html>ui')
    const env = { CORVANE_UI_DIST: ui }
    ;[open, listed, guarded] = await Promise.all([
      startStandIn({ target, env }),
      startStandIn({ target, env: { ...env, CORVANE_RUNTIME_ALLOWED_HOSTS: ' corvane.test, Other.Example ,' } }),
      startStandIn({ target, env: { ...env, CORVANE_RUNTIME_TOKEN: token } }),
    ])
  })
  after(() => Promise.all([open, listed, guarded].map((rt) => rt.stop())))

  it('refuses foreign names without a token, with 421 and one line that says why', async () => {
    for (const host of ['attacker.example:7474', 'ATTACKER.example', 'localhost.attacker.example', '127.0.0.1.nip.io:80', 'corvane.test', '127.0.0.2']) {
      for (const ask of asks(host)) {
        const a = await send(open, ask)
        assert.equal(a.status, 421, `${ask.method ?? 'GET'} ${ask.path} Host ${host}: ${a.text}`)
        const body = JSON.parse(a.text) as { error: string; detail: string }
        assert.equal(body.error, 'misdirected request')
        assert.ok(!body.detail.includes('\n') && body.detail.includes('CORVANE_RUNTIME_ALLOWED_HOSTS'), body.detail)
        assert.ok(!a.text.includes('secret'))
      }
    }
    // Without a Host (HTTP/1.0) the request names no host it was meant for.
    const bare = await new Promise<string>((done) => {
      let text = ''
      const socket = connect(open.port, '127.0.0.1', () => socket.write('GET /plans HTTP/1.0\r\n\r\n'))
      socket.setEncoding('utf8')
      socket.on('data', (d: string) => (text += d))
      socket.on('close', () => done(text))
    })
    assert.match(bare, /^HTTP\/1\.1 421 /)
    // The refused pause changed nothing.
    assert.notEqual(((await call(open, '/status')).json as { state: string }).state, 'paused')
  })

  it('answers loopback names at any port, and the names the setting lists', async () => {
    const cases: [StandIn, string, number][] = [
      [open, `127.0.0.1:${open.port}`, 200],
      [open, '127.0.0.1', 200],
      [open, `localhost:${open.port}`, 200],
      [open, 'LocalHost:1', 200],
      [open, '[::1]:7474', 200],
      [listed, 'corvane.test:7474', 200],
      [listed, 'CORVANE.TEST', 200],
      [listed, 'other.example:1', 200],
      [listed, `localhost:${listed.port}`, 200],
      [listed, 'third.example', 421],
      [listed, 'sub.corvane.test', 421],
    ]
    for (const [rt, host, status] of cases) {
      for (const ask of asks(host).filter((a) => a.method === undefined)) {
        const a = await send(rt, ask)
        assert.equal(a.status, status, `${ask.path} Host ${host}: ${a.text}`)
      }
    }
    assert.equal((await send(listed, asks('corvane.test')[4])).status, 200)
  })

  it('with a token answers any name, and only with the token', async () => {
    const bearer = { authorization: `Bearer ${token}` }
    assert.equal((await send(guarded, { path: '/plans', host: 'attacker.example:7474' })).status, 401)
    assert.equal((await send(guarded, { path: '/plans', host: 'attacker.example:7474', headers: bearer })).status, 200)
    assert.equal((await send(guarded, { path: '/target/file?path=.git/config', host: 'corvane.test', headers: bearer })).status, 200)
  })

  it('refuses a setting that holds a port', async () => {
    // A file where the blueprint would be: a start that got past the setting ends anyway.
    const blueprint = join(await tempDir(), 'a-file')
    await writeFile(blueprint, '')
    const r = spawnSync(process.execPath, [binPath, 'run', '--blueprint', blueprint], {
      encoding: 'utf8',
      env: { ...process.env, CORVANE_RUNTIME_PORT: '0', CORVANE_RUNTIME_ALLOWED_HOSTS: 'corvane.test:7474' },
    })
    assert.equal(r.status, 2)
    assert.match(r.stderr, /^corvane-runtime: CORVANE_RUNTIME_ALLOWED_HOSTS lists host names without a port .*: corvane\.test:7474\n$/)
  })
})
