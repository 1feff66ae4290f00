// Orchestrator actions: pause, shutdown, resume of a halted plan, and a new
// plan made from an idea.
import type { Crew } from '../crew/crew.js'
import { failure, ok } from '../http/reply.js'
import type { Router } from '../http/router.js'

export const maxIdeaLength = 4000

export function registerControlRoutes(router: Router, crew: Crew, requestExit: () => void): void {
  router.post('/pause', async (ctx) => {
    const body = await ctx.readJson()
    if (!body.ok) return body.reply
    await crew.pause()
    return ok({ ok: true })
  })

  router.post('/shutdown', async (ctx) => {
    const body = await ctx.readJson()
    if (!body.ok) return body.reply
    crew.state = 'shutting-down'
    ctx.res.once('finish', requestExit)
    return ok({ ok: true })
  })

  router.post('/resume/:id', async (ctx) => {
    const body = await ctx.readJson()
    if (!body.ok) return body.reply
    const value = body.value ?? {}
    if (!isObject(value)) return failure(400, 'invalid body', 'the body must be a JSON object')
    const input = value.input
    if (input !== undefined && typeof input !== 'string') {
      return failure(400, 'invalid input', 'input must be a string')
    }
    const result = await crew.resume(ctx.params.id, input)
    if (result === 'not-found') return failure(404, 'plan not found', `no plan with id ${ctx.params.id}`)
    if (result === 'not-halted') return failure(409, 'plan not resumable', `${ctx.params.id} is not halted`)
    return ok({ ok: true })
  })

  router.post('/blueprint/generate', async (ctx) => {
    const body = await ctx.readJson()
    if (!body.ok) return body.reply
    const value = body.value
    if (!isObject(value) || typeof value.idea !== 'string' || value.idea.trim() === '') {
      return failure(400, 'invalid idea', 'send {"idea": "<what to build>"} with a non-empty idea')
    }
    if (value.idea.length > maxIdeaLength) {
      return failure(413, 'idea too long', `ideas are limited to ${maxIdeaLength} characters`)
    }
    const plan = await crew.generate(value.idea.trim())
    return ok({ plan_id: plan.plan_id, title: plan.title, status: plan.status, source: 'template' })
  })
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}
