// Starts a real stand-in on a free port and stops it again.
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
export const binPath = join(here, '..', 'src', 'bin.js')

export interface StandIn {
  url: string
  port: number
  blueprint: string
  target: string
  child: ChildProcess
  // Settles with the exit code once the process has ended, however it ended.
  exited: Promise<number | null>
  stderr: () => string
  stdout: () => string
  stop: (signal?: NodeJS.Signals) => Promise<number | null>
}

export interface StartOptions {
  env?: Record<string, string>
  blueprint?: string
  target?: string
  args?: string[]
}

export async function tempDir(prefix = 'corvane-rt-'): Promise<string> {
  return mkdtemp(join(tmpdir(), prefix))
}

export async function startStandIn(options: StartOptions = {}): Promise<StandIn> {
  const base = await tempDir()
  const blueprint = options.blueprint ?? join(base, 'blueprint')
  const target = options.target ?? join(base, 'target')
  const args = options.args ?? ['run', '--blueprint', blueprint, '--target', target, '--allow-dirty', '--apply']
  const child = spawn(process.execPath, [binPath, ...args], {
    env: { ...process.env, CORVANE_RUNTIME_PORT: '0', CORVANE_SIM_SPEED: '0', ...options.env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let out = ''
  let err = ''
  child.stderr!.on('data', (d: Buffer) => (err += d.toString()))
  const exited = new Promise<number | null>((done) => child.once('exit', (code) => done(code)))
  const port = await new Promise<number>((resolvePort, reject) => {
    child.stdout!.on('data', (d: Buffer) => {
      out += d.toString()
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(out)
      if (m) resolvePort(Number(m[1]))
    })
    child.once('exit', (code) => reject(new Error(`stand-in exited (${code}): ${err}`)))
    setTimeout(() => reject(new Error(`stand-in did not listen within ${deadlineMs} ms: ${err}`)), deadlineMs).unref()
  }).catch((e: unknown) => {
    child.kill('SIGKILL')
    throw e
  })
  let stopped = false
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    blueprint,
    target,
    child,
    exited,
    stderr: () => err,
    stdout: () => out,
    stop: async (signal = 'SIGTERM') => {
      if (!stopped) {
        stopped = true
        if (child.exitCode === null && child.signalCode === null) child.kill(signal)
      }
      // A stand-in that hangs on stop fails its test instead of outliving it.
      const killer = setTimeout(() => child.kill('SIGKILL'), deadlineMs)
      const code = await exited
      clearTimeout(killer)
      if (options.blueprint === undefined) await rm(base, { recursive: true, force: true })
      return code
    },
  }
}

/** How long a wait gives its state: generous, since a loaded machine takes many times longer. */
export const deadlineMs = 120_000

export interface Answer {
  status: number
  headers: Headers
  text: string
  json: unknown
}

export async function call(rt: { url: string }, path: string, init: RequestInit & { json?: unknown } = {}): Promise<Answer> {
  const { json, ...rest } = init
  const headers = new Headers(rest.headers)
  // Like the interface, every body goes out as JSON unless a test says otherwise.
  if ((json !== undefined || rest.body !== undefined) && !headers.has('content-type')) headers.set('content-type', 'application/json')
  const res = await fetch(rt.url + path, { ...rest, headers, body: json !== undefined ? JSON.stringify(json) : rest.body })
  const text = await res.text()
  let parsed: unknown = undefined
  try {
    parsed = JSON.parse(text)
  } catch {
    // not JSON
  }
  return { status: res.status, headers: res.headers, text, json: parsed }
}

// Polls until `probe` gives a value (no fixed sleeps in tests); past the deadline it fails
// naming the probe it waited on.
export async function until<T>(probe: () => Promise<T | undefined | null | false>, timeoutMs = deadlineMs): Promise<T> {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = await probe()
    if (value !== undefined && value !== null && value !== false) return value
    if (Date.now() > deadline) throw new Error(`no state within ${timeoutMs} ms from: ${probe.toString().slice(0, 300)}`)
    await new Promise((r) => setTimeout(r, 25))
  }
}
