// A small route table. Patterns are matched segment by segment on the raw
// (still percent-encoded) path, so an id holding an encoded "/" stays one segment.
import type { IncomingMessage, ServerResponse } from 'node:http'
import type { Reply } from './reply.js'

export interface RequestContext {
  req: IncomingMessage
  res: ServerResponse
  method: string
  rawPath: string
  params: Record<string, string>
  query: URLSearchParams
  // The body parsed as JSON; undefined when the body is empty.
  readJson: () => Promise<BodyResult>
}

export type BodyResult = { ok: true; value: unknown } | { ok: false; reply: Reply }

// 'streamed' means the handler wrote the response itself (event stream, files).
export type HandlerResult = Reply | 'streamed'
export type Handler = (ctx: RequestContext) => HandlerResult | Promise<HandlerResult>

interface Route {
  method: string
  segments: string[]
  // A trailing "*" segment captures the rest of the path (as raw segments).
  rest: boolean
  handler: Handler
}

export interface RouteMatch {
  handler: Handler
  params: Record<string, string>
  pattern: string
}

export class Router {
  private readonly routes: (Route & { pattern: string })[] = []
  private readonly reserved = new Set<string>()

  add(method: string, pattern: string, handler: Handler): this {
    const segments = splitPath(pattern)
    const rest = segments[segments.length - 1] === '*'
    if (rest) segments.pop()
    this.routes.push({ method, segments, rest, handler, pattern })
    return this
  }

  get(pattern: string, handler: Handler): this {
    return this.add('GET', pattern, handler)
  }

  post(pattern: string, handler: Handler): this {
    return this.add('POST', pattern, handler)
  }

  // True when the path's first segment begins some route (/plans/…, /system/…): such a path
  // belongs to the API, so an unknown one is an API error, never the interface's page.
  claims(rawPath: string): boolean {
    const first = splitPath(rawPath)[0]
    return first !== undefined && (this.reserved.has(first) || this.routes.some((r) => r.segments[0] === first))
  }

  // Claims a first segment for the API even while no route of it is registered.
  reserve(firstSegment: string): this {
    this.reserved.add(firstSegment)
    return this
  }

  // 'method-not-allowed' when the path is known but not for this method.
  match(method: string, rawPath: string): RouteMatch | 'method-not-allowed' | null {
    const parts = splitPath(rawPath)
    let pathKnown = false
    for (const route of this.routes) {
      const params = matchSegments(route, parts)
      if (params === null) continue
      if (route.method !== method && !(method === 'HEAD' && route.method === 'GET')) {
        pathKnown = true
        continue
      }
      return { handler: route.handler, params, pattern: `${route.method} ${route.pattern}` }
    }
    return pathKnown ? 'method-not-allowed' : null
  }
}

function splitPath(path: string): string[] {
  return path.split('/').filter((s) => s !== '')
}

function matchSegments(route: Route, parts: string[]): Record<string, string> | null {
  if (route.rest ? parts.length < route.segments.length : parts.length !== route.segments.length) return null
  const params: Record<string, string> = {}
  for (let i = 0; i < route.segments.length; i++) {
    const want = route.segments[i]
    const got = parts[i]
    if (want.startsWith(':')) {
      const decoded = safeDecode(got)
      if (decoded === null) return null
      params[want.slice(1)] = decoded
    } else if (want !== got) {
      return null
    }
  }
  if (route.rest) params['*'] = parts.slice(route.segments.length).join('/')
  return params
}

export function safeDecode(text: string): string | null {
  try {
    return decodeURIComponent(text)
  } catch {
    return null
  }
}
