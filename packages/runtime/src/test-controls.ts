// Test-control surface under /__test/, present only when CORVANE_TEST_CONTROLS=1:
// per-route overrides (status, body, delay, a body cut short), pushed events, a droppable or
// refusable event stream, the request log and a hand-driven crew step.
import { STATUS_CODES, type IncomingMessage } from 'node:http'
import type { Socket } from 'node:net'
import type { Crew } from './crew/crew.js'
import type { EventHub } from './events/hub.js'
import { isObject } from './routes/control.js'
import { failure, json, ok } from './http/reply.js'
import type { Router } from './http/router.js'
import type { Hook } from './http/server.js'

export const testPrefix = '/__test/'

interface Override {
  method: string
  path: string
  status?: number
  body?: unknown
  rawBody?: string
  delayMs: number
  // Sends the status line and about half of the body, then drops the connection.
  cutBody: boolean
  remaining: number | null
}

interface LoggedRequest {
  method: string
  path: string
  query: string
  headers: Record<string, string | string[] | undefined>
  at: string
}

const maxLogged = 2000
const secretHeaders = new Set(['authorization', 'x-corvane-ci-capability', 'cookie'])

export class TestControls {
  private overrides: Override[] = []
  private log: LoggedRequest[] = []
  refuseStream = false

  constructor(
    private readonly hub: EventHub,
    private readonly crew: () => Crew,
  ) {}

  record(req: IncomingMessage, rawPath: string): void {
    if (rawPath.startsWith(testPrefix)) return
    const url = req.url ?? '/'
    const q = url.indexOf('?')
    const headers: LoggedRequest['headers'] = {}
    for (const [name, value] of Object.entries(req.headers)) {
      // Tests see that a credential was sent, never the credential itself.
      headers[name] = secretHeaders.has(name) ? redact(name, value) : value
    }
    this.log.push({
      method: req.method ?? 'GET',
      path: rawPath,
      query: q < 0 ? '' : url.slice(q + 1),
      headers,
      at: new Date().toISOString(),
    })
    if (this.log.length > maxLogged) this.log.splice(0, this.log.length - maxLogged)
  }

  readonly beforeHook: Hook = async (ctx) => {
    if (ctx.rawPath.startsWith(testPrefix)) return null
    const o = this.overrides.find((x) => (x.method === '*' || x.method === ctx.method) && x.path === ctx.rawPath)
    if (o === undefined) return null
    if (o.remaining !== null && --o.remaining <= 0) this.overrides = this.overrides.filter((x) => x !== o)
    if (o.status === undefined) {
      // A delay-only override holds the request, then lets it through.
      if (o.delayMs > 0) await sleep(o.delayMs)
      return null
    }
    if (o.delayMs > 0) await sleep(o.delayMs)
    if (o.cutBody) {
      await cutShort(ctx.req.socket, o.status, o.rawBody ?? JSON.stringify(o.body ?? null))
      // The connection is gone: what the server writes next goes nowhere.
      return { status: o.status }
    }
    if (o.rawBody !== undefined) {
      return { status: o.status, headers: { 'content-type': 'application/json; charset=utf-8' }, body: o.rawBody }
    }
    return o.body === undefined ? { status: o.status, body: '' } : json(o.status, o.body)
  }

  register(router: Router): void {
    router.get('/__test/requests', () => ok(this.log))
    router.add('DELETE', '/__test/requests', () => {
      this.log = []
      return ok({ ok: true })
    })
    router.post('/__test/overrides', async (ctx) => {
      const body = await ctx.readJson()
      if (!body.ok) return body.reply
      const parsed = parseOverride(body.value)
      if (typeof parsed === 'string') return failure(400, 'invalid override', parsed)
      this.overrides = this.overrides.filter((x) => !(x.method === parsed.method && x.path === parsed.path))
      this.overrides.push(parsed)
      return ok({ ok: true })
    })
    router.add('DELETE', '/__test/overrides', () => {
      this.overrides = []
      return ok({ ok: true })
    })
    router.post('/__test/events', async (ctx) => {
      const body = await ctx.readJson()
      if (!body.ok) return body.reply
      const value = body.value ?? {}
      if (!isObject(value) || (value.event !== undefined && typeof value.event !== 'string')) {
        return failure(400, 'invalid event', 'send {"event"?: name, "data"?: value}')
      }
      this.hub.publish(value.event as string | undefined, value.data ?? {})
      return ok({ ok: true, clients: this.hub.size })
    })
    router.post('/__test/events/drop', () => {
      const dropped = this.hub.size
      this.hub.closeAll()
      return ok({ ok: true, dropped })
    })
    router.post('/__test/events/refuse', async (ctx) => {
      const body = await ctx.readJson()
      if (!body.ok) return body.reply
      const value = body.value ?? {}
      this.refuseStream = !isObject(value) || value.refuse !== false
      return ok({ ok: true, refuse: this.refuseStream })
    })
    router.post('/__test/crew/step', async (ctx) => {
      const body = await ctx.readJson()
      if (!body.ok) return body.reply
      const value = body.value ?? {}
      const count = isObject(value) && typeof value.count === 'number' ? Math.min(Math.max(1, value.count), 100) : 1
      for (let i = 0; i < count; i++) await this.crew().step()
      return ok({ ok: true })
    })
    router.post('/__test/reset', () => {
      this.overrides = []
      this.log = []
      this.refuseStream = false
      return ok({ ok: true })
    })
  }
}

function parseOverride(value: unknown): Override | string {
  if (!isObject(value)) return 'the body must be an object'
  const { method = '*', path, status, body, rawBody, delayMs = 0, times, cutBody = false } = value
  if (typeof path !== 'string' || !path.startsWith('/')) return 'path must be a raw request path starting with "/"'
  if (typeof method !== 'string') return 'method must be a string'
  if (status !== undefined && (!Number.isInteger(status) || (status as number) < 100 || (status as number) > 599)) {
    return 'status must be an HTTP status code'
  }
  if (typeof delayMs !== 'number' || delayMs < 0 || delayMs > 120000) return 'delayMs must be 0..120000'
  if (rawBody !== undefined && typeof rawBody !== 'string') return 'rawBody must be a string'
  if (times !== undefined && (!Number.isInteger(times) || (times as number) < 1)) return 'times must be a positive integer'
  if (status === undefined && (body !== undefined || rawBody !== undefined)) return 'a body needs a status'
  if (typeof cutBody !== 'boolean') return 'cutBody must be a flag'
  if (cutBody && status === undefined) return 'a cut body needs a status'
  return {
    method: method.toUpperCase(),
    path,
    status: status as number | undefined,
    body,
    rawBody: rawBody as string | undefined,
    delayMs,
    cutBody,
    remaining: (times as number | undefined) ?? null,
  }
}

function redact(name: string, value: string | string[] | undefined): string | undefined {
  if (value === undefined) return undefined
  const text = Array.isArray(value) ? value.join(', ') : value
  const scheme = /^(\S+)\s+\S/.exec(text)
  return name === 'authorization' && scheme !== null ? `${scheme[1]} [redacted]` : '[redacted]'
}

// Written to the socket itself: the response object would send the whole body.
function cutShort(socket: Socket, status: number, body: string): Promise<void> {
  const bytes = Buffer.from(body)
  const head =
    `HTTP/1.1 ${status} ${STATUS_CODES[status] ?? ''}\r\n` +
    `content-type: application/json; charset=utf-8\r\ncontent-length: ${bytes.length}\r\n\r\n`
  return new Promise((done) => {
    socket.write(Buffer.concat([Buffer.from(head), bytes.subarray(0, Math.floor(bytes.length / 2))]), () => {
      socket.destroy()
      done()
    })
  })
}

function sleep(ms: number): Promise<void> {
  return new Promise((done) => setTimeout(done, ms))
}
