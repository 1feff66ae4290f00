// Plans, decisions and halts as the interface reads them.
import { failure, ok } from '../http/reply.js'
import type { Router } from '../http/router.js'
import type { Decision, Plan } from '../state/model.js'
import type { Store } from '../state/store.js'

export function planSummary(plan: Plan): Record<string, unknown> {
  return {
    plan_id: plan.plan_id,
    title: plan.title,
    status: plan.status,
    phase: plan.phase,
    ...(plan.module !== undefined ? { module: plan.module } : {}),
    touches: plan.touches,
    revision: plan.revision,
    room: plan.room,
    decisions: plan.decisions,
  }
}

function planDecision(d: Decision): Record<string, unknown> {
  const { decision_id, phase, decided_at, deciding_role, provider, model, backend, verification } = d
  return stripUndefined({ decision_id, phase, decided_at, deciding_role, provider, model, backend, verification })
}

export function decisionSummary(d: Decision): Record<string, unknown> {
  const { decision_id, plan_id, phase, decided_at, deciding_role, supersedes, provider, model, backend } = d
  return stripUndefined({ decision_id, plan_id, phase, decided_at, deciding_role, supersedes, provider, model, backend })
}

function stripUndefined(record: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(record).filter(([, v]) => v !== undefined))
}

export const maxDecisionLimit = 1000

export function registerPlanRoutes(router: Router, store: Store): void {
  router.get('/plans', () => ok(store.plans.map(planSummary)))

  router.get('/plans/:id', ({ params }) => {
    const plan = store.plan(params.id)
    if (plan === undefined) return failure(404, 'plan not found', `no plan with id ${params.id}`)
    const decisions = plan.decisions.map((id) => store.decision(id)).filter((d): d is Decision => d !== undefined)
    return ok({ ...planSummary(plan), body: plan.body, decisions: decisions.map(planDecision) })
  })

  router.get('/decisions', ({ query }) => {
    const raw = query.get('limit')
    let limit = 200
    if (raw !== null) {
      if (!/^\d+$/.test(raw) || Number(raw) < 1) return failure(400, 'invalid limit', 'limit must be a positive integer')
      limit = Math.min(Number(raw), maxDecisionLimit)
    }
    // Newest first, as the decision log shows them.
    return ok([...store.decisions].reverse().slice(0, limit).map(decisionSummary))
  })

  router.get('/decisions/:id', ({ params }) => {
    const d = store.decision(params.id)
    if (d === undefined) return failure(404, 'decision not found', `no decision with id ${params.id}`)
    return ok({ ...decisionSummary(d), body: d.body, runtime_version: d.runtime_version })
  })

  router.get('/halts', () => ok(store.halts))
}
