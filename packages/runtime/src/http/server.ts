// The HTTP front: request pipeline (hooks, routes, interface files, 404) and
// a clean close that also ends open event streams.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { messageOf, report } from '../diagnostics.js'
import { StorageError } from '../state/storage-error.js'
import { failure, json, type Reply } from './reply.js'
import type { BodyResult, RequestContext, Router } from './router.js'
import type { UiFiles } from './ui-files.js'

export const maxBodyBytes = 1024 * 1024
// A body from which no byte has come for this long is given up.
export const bodyStallMs = 10_000
// How long the rest of a refused body is still read and discarded after the answer, so that
// the close does not reset the answer away before a busy client has read it; a client that
// hangs up on its answer ends this sooner.
const lingerMs = 5_000

// A hook may answer a request before routing (auth, test overrides).
export type Hook = (ctx: RequestContext, route: string | null) => Reply | null | Promise<Reply | null>

export interface HttpFrontOptions {
  router: Router
  ui: UiFiles | null
  before: Hook[]
  // Called for every request as it arrives (the test-control request log).
  onRequest?: (req: IncomingMessage, rawPath: string) => void
  // Answers a request whose Host name is not served, before anything else.
  hostCheck?: (req: IncomingMessage) => Reply | null
  // Answers a request that may not pass (bearer mode); the interface's own
  // files are exempt, since a page load cannot carry the header.
  authorize?: (req: IncomingMessage) => Reply | null
}

// The address is bound before the runtime touches its blueprint (a second runtime must find it
// taken before it changes anything); requests that arrive meanwhile wait until `serve`.
export class HttpFront {
  private readonly server: Server
  private readonly closers = new Set<() => void>()
  private options: HttpFrontOptions | null = null
  private open: () => void = () => undefined
  private readonly opened = new Promise<void>((resolve) => (this.open = resolve))

  constructor() {
    this.server = createServer((req, res) => {
      this.handle(req, res).catch((err: unknown) => {
        report(`request failed: ${messageOf(err)}`)
        if (!res.headersSent) write(res, failureReply(err), req.method === 'HEAD')
        else res.destroy()
      })
    })
    this.server.keepAliveTimeout = 5000
  }

  serve(options: HttpFrontOptions): void {
    this.options = options
    this.open()
  }

  listen(host: string, port: number): Promise<number> {
    return new Promise((resolvePort, reject) => {
      this.server.once('error', reject)
      this.server.listen({ host, port, exclusive: true }, () => {
        this.server.off('error', reject)
        resolvePort((this.server.address() as AddressInfo).port)
      })
    })
  }

  // Long-lived responses register here so a close can end them.
  trackStream(close: () => void): () => void {
    this.closers.add(close)
    return () => this.closers.delete(close)
  }

  close(): Promise<void> {
    for (const close of [...this.closers]) close()
    this.closers.clear()
    return new Promise((done) => {
      this.server.close(() => done())
      this.server.closeIdleConnections()
      setTimeout(() => this.server.closeAllConnections(), 500).unref()
    })
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    await this.opened
    const options = this.options!
    const target = req.url ?? '/'
    const queryAt = target.indexOf('?')
    const rawPath = queryAt < 0 ? target : target.slice(0, queryAt)
    const query = new URLSearchParams(queryAt < 0 ? '' : target.slice(queryAt + 1))
    const method = (req.method ?? 'GET').toUpperCase()
    const headOnly = method === 'HEAD'
    const misdirected = options.hostCheck?.(req) ?? null
    if (misdirected !== null) return write(res, misdirected, headOnly)
    options.onRequest?.(req, rawPath)

    const match = options.router.match(method, rawPath)
    const ctx: RequestContext = {
      req,
      res,
      method,
      rawPath,
      params: match !== null && match !== 'method-not-allowed' ? match.params : {},
      query,
      readJson: memo(() => readJsonBody(req)),
    }
    const route = match !== null && match !== 'method-not-allowed' ? match.pattern : null

    const uiRequest =
      match === null &&
      options.ui !== null &&
      (method === 'GET' || headOnly) &&
      !options.router.claims(rawPath)
    let reply: Reply | null = uiRequest ? null : (options.authorize?.(req) ?? null)
    if (reply === null && method === 'POST' && !isJson(req.headers['content-type'])) {
      // A cross-site form or a sandboxed page cannot send this type without a
      // preflight, which is never granted: no forged action reaches a handler.
      reply = failure(415, 'unsupported media type', 'POST requests must send Content-Type: application/json')
    }
    for (const hook of options.before) {
      if (reply !== null) break
      reply = await hook(ctx, route)
    }
    if (reply === null) {
      if (match === 'method-not-allowed') {
        reply = failure(405, 'method not allowed', `${method} is not allowed on ${rawPath}`)
      } else if (match !== null) {
        const result = await match.handler(ctx)
        if (result === 'streamed') return
        reply = result
      } else if (uiRequest && options.ui !== null) {
        if (await options.ui.serve(rawPath, res, headOnly)) return
        reply = failure(404, 'not found', `no route for ${method} ${rawPath}`)
      } else {
        reply = failure(404, 'not found', `no route for ${method} ${rawPath}`)
      }
    }
    write(res, reply, headOnly)
  }
}

// A write the blueprint refused is said as such; anything else is the runtime's own fault.
function failureReply(err: unknown): Reply {
  if (err instanceof StorageError) return failure(err.status, 'cannot save', err.message)
  return failure(500, 'internal error', 'the runtime could not answer this request; its log says why')
}

function write(res: ServerResponse, reply: Reply, headOnly: boolean): void {
  const body = reply.body ?? ''
  res.writeHead(reply.status, { ...reply.headers, 'content-length': String(Buffer.byteLength(body)) })
  res.end(headOnly ? undefined : body)
}

function isJson(contentType: string | undefined): boolean {
  return (contentType ?? '').split(';')[0].trim().toLowerCase() === 'application/json'
}

function memo<T>(make: () => Promise<T>): () => Promise<T> {
  let value: Promise<T> | null = null
  return () => (value ??= make())
}

// A body is read up to the limit and no further, so one that never ends (chunked, or a
// length it never delivers) ends with an answer: 413 past the limit, 408 once no byte has
// come for a while. Both close the connection; what more comes is only discarded.
function readJsonBody(req: IncomingMessage): Promise<BodyResult> {
  return new Promise((resolve) => {
    const chunks: Buffer[] = []
    let size = 0
    const finish = (result: BodyResult) => {
      clearTimeout(stall)
      req.off('data', onData)
      req.off('end', onEnd)
      resolve(result)
    }
    const refuse = (status: number, error: string, detail: string) => {
      // Node ends a connection that is to close and destroys it as soon as the answer is
      // written; the rest of a body still on its way would then reset the answer away. So the
      // connection is half-closed instead, and the rest read and discarded for a while.
      const socket = req.socket
      socket.destroySoon = () => {
        socket.end()
        setTimeout(() => socket.destroy(), lingerMs).unref()
      }
      req.resume()
      finish({ ok: false, reply: json(status, { error, detail }, { connection: 'close' }) })
    }
    const stall = setTimeout(
      () => refuse(408, 'request timeout', `the request body stopped arriving for ${bodyStallMs / 1000} s`),
      bodyStallMs,
    )
    const onData = (chunk: Buffer) => {
      size += chunk.length
      if (size > maxBodyBytes) return refuse(413, 'body too large', `request bodies are limited to ${maxBodyBytes} bytes`)
      chunks.push(chunk)
      stall.refresh()
    }
    const onEnd = () => {
      const text = Buffer.concat(chunks).toString('utf8')
      if (text.trim() === '') return finish({ ok: true, value: undefined })
      try {
        finish({ ok: true, value: JSON.parse(text) as unknown })
      } catch {
        finish({ ok: false, reply: failure(400, 'invalid json', 'the request body is not valid JSON') })
      }
    }
    if (Number(req.headers['content-length'] ?? 0) > maxBodyBytes) {
      return refuse(413, 'body too large', `request bodies are limited to ${maxBodyBytes} bytes`)
    }
    req.on('data', onData)
    req.on('end', onEnd)
  })
}
