// The CI API. Every POST must carry the runtime's CI capability in
// X-Corvane-CI-Capability; GETs only read.
import { failure, ok, type Reply } from '../http/reply.js'
import { sameSecret } from '../http/bearer.js'
import type { RequestContext, Router } from '../http/router.js'
import type { CiError, CiService, PreviewOptions, StartRequest } from '../ci/service.js'
import { defaultLogLimit } from '../ci/logs.js'
import { isObject } from './control.js'

const isError = (v: unknown): v is CiError => isObject(v) && typeof v.status === 'number' && typeof v.error === 'string'
const answer = (v: unknown): Reply => (isError(v) ? failure(v.status, v.error, v.detail) : ok(v))

export function registerCiRoutes(router: Router, ci: CiService, capability: string): void {
  const allowed = (ctx: RequestContext): Reply | null => {
    const given = ctx.req.headers['x-corvane-ci-capability']
    if (typeof given === 'string' && given !== '' && sameSecret(given, capability)) return null
    return failure(403, 'forbidden', 'CI actions need the local CI capability in X-Corvane-CI-Capability')
  }
  const projectOf = (ctx: RequestContext): string | Reply => {
    const id = ctx.query.get('projectId')
    return id === null || id === '' ? failure(400, 'invalid request', 'projectId is required') : id
  }

  router.get('/ci/inspect', async () => ok((await ci.inspect()).inspection))

  router.get('/ci/pipelines/:pid', async (ctx) => {
    const projectId = projectOf(ctx)
    if (typeof projectId !== 'string') return projectId
    return answer(await ci.preview(projectId, ctx.params.pid, { includeWorkingChanges: true }))
  })

  router.post('/ci/pipelines/:pid/preview', async (ctx) => {
    const denied = allowed(ctx)
    if (denied) return denied
    const body = await ctx.readJson()
    if (!body.ok) return body.reply
    const v = body.value
    if (!isObject(v) || typeof v.projectId !== 'string') return failure(400, 'invalid request', 'projectId is required')
    const options = parseOptions(v.options)
    if (typeof options === 'string') return failure(400, 'invalid options', options)
    return answer(await ci.preview(v.projectId, ctx.params.pid, options))
  })

  router.post('/ci/runs', async (ctx) => {
    const denied = allowed(ctx)
    if (denied) return denied
    const body = await ctx.readJson()
    if (!body.ok) return body.reply
    const req = parseStart(body.value)
    if (typeof req === 'string') return failure(400, 'invalid request', req)
    return answer(await ci.start(req))
  })

  router.get('/ci/runs', (ctx) => {
    const projectId = projectOf(ctx)
    if (typeof projectId !== 'string') return projectId
    return ok(ci.history(projectId))
  })

  router.get('/ci/runs/:aid', (ctx) => {
    const projectId = projectOf(ctx)
    if (typeof projectId !== 'string') return projectId
    const attempt = ci.attempt(projectId, ctx.params.aid)
    return attempt === undefined ? failure(404, 'no such attempt', `no attempt ${ctx.params.aid}`) : ok(attempt)
  })

  router.get('/ci/runs/:aid/jobs/:jid/logs', (ctx) => {
    const projectId = projectOf(ctx)
    if (typeof projectId !== 'string') return projectId
    const rawLimit = ctx.query.get('limit')
    const rawCursor = ctx.query.get('cursor')
    if (rawLimit !== null && !/^\d{1,9}$/.test(rawLimit)) return failure(400, 'invalid limit', 'limit must be a positive integer')
    if (rawCursor !== null && !/^\d{1,15}$/.test(rawCursor)) return failure(400, 'invalid cursor', 'unknown cursor')
    const limit = Math.min(Math.max(rawLimit === null ? defaultLogLimit : Number(rawLimit), 1), 1024 * 1024)
    const page = ci.logPage(projectId, ctx.params.aid, ctx.params.jid, rawCursor === null ? null : Number(rawCursor), limit)
    return page === undefined ? failure(404, 'no such job attempt', `no job ${ctx.params.jid} in ${ctx.params.aid}`) : ok(page)
  })

  router.post('/ci/runs/:aid/cancel', async (ctx) => {
    const denied = allowed(ctx)
    if (denied) return denied
    const body = await ctx.readJson()
    if (!body.ok) return body.reply
    const v = body.value
    if (!isObject(v) || typeof v.projectId !== 'string') return failure(400, 'invalid request', 'projectId is required')
    return answer(await ci.cancel(v.projectId, ctx.params.aid))
  })
}

function parseOptions(value: unknown): PreviewOptions | string {
  if (value === undefined) return { includeWorkingChanges: true }
  if (!isObject(value)) return 'options must be an object'
  const { includeWorkingChanges, packageManager, budget } = value
  if (typeof includeWorkingChanges !== 'boolean') return 'includeWorkingChanges must be a boolean'
  if (packageManager !== undefined && packageManager !== 'npm' && packageManager !== 'pnpm') return 'packageManager must be npm or pnpm'
  const options: PreviewOptions = { includeWorkingChanges, ...(packageManager ? { packageManager } : {}) }
  if (budget !== undefined) {
    if (!isObject(budget)) return 'budget must be an object'
    const { cpuUnits, maxJobs, memoryMiB } = budget
    const positive = (n: unknown) => Number.isInteger(n) && (n as number) > 0
    if (!positive(cpuUnits) || !positive(maxJobs) || !positive(memoryMiB)) return 'budget values must be positive integers'
    if ((maxJobs as number) > 64) return 'maxJobs may be at most 64'
    options.budget = { maxJobs: maxJobs as number, cpuUnits: cpuUnits as number, memoryMiB: memoryMiB as number }
  }
  return options
}

function parseStart(value: unknown): StartRequest | string {
  if (!isObject(value)) return 'the body must be an object'
  for (const key of ['projectId', 'pipelineId', 'previewDigest', 'sourceDigest', 'idempotencyKey']) {
    if (typeof value[key] !== 'string' || value[key] === '') return `${key} is required`
  }
  if (value.retryOfAttemptId !== undefined && typeof value.retryOfAttemptId !== 'string') return 'retryOfAttemptId must be a string'
  if (typeof value.trustProject !== 'boolean') return 'trustProject must be a boolean'
  return value as unknown as StartRequest
}
