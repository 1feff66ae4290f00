// The target project: listing, one file's text, raw serving and script runs.
import { createReadStream } from 'node:fs'
import type { IncomingHttpHeaders } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname } from 'node:path'
import { contentTypeFor } from '../http/content-type.js'
import { failure, ok, type Reply } from '../http/reply.js'
import { safeDecode, type Router } from '../http/router.js'
import { childEnv, runProcess } from '../proc/children.js'
import type { ProcessGroups } from '../proc/groups.js'
import type { TargetFolder, Resolved } from '../target/folder.js'
import { FrameScopes, type ScopeCheck } from '../target/frame-scopes.js'
import { isObject } from './control.js'

export const maxPreviewBytes = 1024 * 1024
export const maxRunOutputBytes = 256 * 1024
// A crew-written page opened on its own must not act on the runtime's origin.
export const serveCsp = 'sandbox allow-scripts allow-forms allow-popups'

// A target page runs in an opaque origin, so its module scripts and fetches of its own files are
// cross-origin requests from "null". Any site's sandboxed frame sends that same "null", so read
// access goes only to requests under a live frame scope (see FrameScopes); a request outside one
// is still answered, but its body stays opaque to the asking page. With a token set, target
// files stay behind it all the same.
export function frameReadGrant(headers: IncomingHttpHeaders, scope: ScopeCheck): Record<string, string> {
  return scope === 'live' && headers.origin === 'null' ? { 'access-control-allow-origin': 'null' } : {}
}

// A page being opened, by the browser's own account; from a browser that sends no fetch
// metadata, a request without an Origin (module scripts and fetches always carry one). A
// navigation's answer is never readable by the page that asked for it, so the scope it is sent
// to stays unknown to anyone but the opened page.
export function isNavigation(headers: IncomingHttpHeaders): boolean {
  const mode = headers['sec-fetch-mode']
  if (typeof mode === 'string') return mode === 'navigate'
  return headers.origin === undefined
}

export interface TargetRoutesOptions {
  target: TargetFolder | null
  env: NodeJS.ProcessEnv
  runTimeoutMs: number
  groups: ProcessGroups
}

const notConfigured = (): Reply =>
  failure(404, 'target not configured', 'no target directory is configured; pass --target <path> to the runtime')

const refused = (r: Extract<Resolved, { ok: false }>): Reply => failure(r.status, r.error, r.detail)

interface Runner {
  cmd: string
  args: (file: string) => string[]
}

function runnerFor(path: string): Runner | null {
  const ext = extname(path).toLowerCase()
  if (ext === '.js' || ext === '.mjs') return { cmd: 'node', args: (f) => [f] }
  if (ext === '.ts') {
    const loader = tsLoader()
    return { cmd: 'node', args: (f) => (loader ? ['--import', loader, f] : [f]) }
  }
  if (ext === '.py') return { cmd: 'python3', args: (f) => [f] }
  if (ext === '.sh') return { cmd: 'sh', args: (f) => [f] }
  return null
}

// Node 20 runs TypeScript only through a loader; tsx ships with the workspace.
function tsLoader(): string | null {
  try {
    return import.meta.resolve('tsx')
  } catch {
    return null
  }
}

export function registerTargetRoutes(router: Router, options: TargetRoutesOptions): void {
  const { target } = options
  const scopes = new FrameScopes()

  router.get('/target/files', async () => {
    if (target === null) return notConfigured()
    return ok({ root: target.root, files: await target.list() })
  })

  router.get('/target/file', async ({ query }) => {
    if (target === null) return notConfigured()
    const path = query.get('path')
    if (path === null) return failure(400, 'invalid path', 'the query needs path=<file>')
    const r = await target.resolve(path)
    if (!r.ok) return refused(r)
    if (r.size > maxPreviewBytes) {
      return failure(413, 'file too large', `${r.relative} is ${r.size} bytes; previews are limited to ${maxPreviewBytes}`)
    }
    const content = await readFile(r.path, 'utf8')
    return ok({ path: r.relative, size: r.size, mtime: r.mtime.toISOString(), contentType: contentTypeFor(r.path), content })
  })

  router.get('/target/serve/*', async ({ params, req, res, method }) => {
    if (target === null) return notConfigured()
    const raw = params['*'].split('/')
    const scope = scopes.check(raw[0])
    const rest = scope === 'none' ? raw : raw.slice(1)
    const segments = rest.map(safeDecode)
    if (segments.some((s) => s === null || s.includes('/') || s.includes('\\'))) {
      return failure(400, 'invalid path', 'a path segment is not valid')
    }
    const r = await target.resolve((segments as string[]).join('/'))
    if (!r.ok) return refused(r)
    // Opening a page outside a live scope: the same page under a fresh one.
    if (scope !== 'live' && isNavigation(req.headers)) {
      const search = req.url?.includes('?') ? req.url.slice(req.url.indexOf('?')) : ''
      return { status: 302, headers: { location: `/target/serve/${scopes.mint()}/${rest.join('/')}${search}`, 'cache-control': 'no-store' } }
    }
    res.writeHead(200, {
      'content-type': contentTypeFor(r.path),
      'content-length': String(r.size),
      'content-security-policy': serveCsp,
      'x-content-type-options': 'nosniff',
      'cache-control': 'no-cache',
      vary: 'Origin',
      ...frameReadGrant(req.headers, scope),
    })
    if (method === 'HEAD') res.end()
    else createReadStream(r.path).on('error', () => res.destroy()).pipe(res)
    return 'streamed'
  })

  router.post('/target/run', async (ctx) => {
    if (target === null) return notConfigured()
    const body = await ctx.readJson()
    if (!body.ok) return body.reply
    const value = body.value
    if (!isObject(value) || typeof value.path !== 'string') {
      return failure(400, 'invalid path', 'send {"path": "<file in the target>"}')
    }
    const r = await target.resolve(value.path)
    if (!r.ok) return refused(r)
    const runner = runnerFor(r.relative)
    if (runner === null) return failure(415, 'no runner', `no runner for ${extname(r.relative) || 'files without an extension'}`)
    const outcome = await runProcess({
      command: runner.cmd,
      args: runner.args(r.path),
      cwd: target.root,
      env: childEnv(options.env),
      timeoutMs: options.runTimeoutMs,
      maxOutputBytes: maxRunOutputBytes,
      groups: options.groups,
    }).done
    const note = outcome.timedOut ? `\n[corvane] stopped after the ${options.runTimeoutMs} ms time limit\n` : ''
    return ok({
      path: r.relative,
      cmd: runner.cmd,
      exitCode: outcome.exitCode,
      signal: outcome.signal,
      durationMs: outcome.durationMs,
      stdout: outcome.stdout,
      stderr: outcome.stderr + note,
      truncated: outcome.truncated,
    })
  })
}
