// The store's one-read-per-key rule, as the live loop, events and views meet it.
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import { ApiError } from '../../src/api/errors'
import type { PlanSummary } from '../../src/api/records'
import type { RuntimeClient } from '../../src/api/runtimeApi'
import ResourceStateNotice from '../../src/components/ResourceStateNotice.vue'
import { useRuntimeStore } from '../../src/stores/runtime'

interface Call {
  method: string
  resolve(value: unknown): void
  reject(error: unknown): void
}

let calls: Call[]
let store: ReturnType<typeof useRuntimeStore>

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  store = useRuntimeStore()
  calls = []
  store.setRuntimePort(
    new Proxy({} as RuntimeClient, {
      get: (_t, method: string) => () =>
        new Promise((resolve, reject) => calls.push({ method, resolve, reject })),
    }),
  )
})

const sent = (method: string) => calls.filter((c) => c.method === method).length
const settleNext = async (method: string, settle: (call: Call) => void) => {
  const call = calls.find((c) => c.method === method && !(c as { done?: boolean }).done) as Call & { done?: boolean }
  call.done = true
  settle(call)
  await new Promise((r) => setTimeout(r, 0))
}
const answer = (method: string, value: unknown) => settleNext(method, (call) => call.resolve(value))
const fail = (method: string, error: unknown) => settleNext(method, (call) => call.reject(error))
const running = { state: 'running', runtime_version: '1' }
const plan = (id: string): PlanSummary => ({
  plan_id: id,
  title: id,
  status: 'in-flight',
  phase: null,
  touches: [],
  revision: 'r',
  room: { active: [], queued: [], deferred: [], deactivated: [] },
  decisions: [],
})

describe('one read at a time per key', () => {
  it('starts no read while one is in flight, then exactly one more', async () => {
    const first = store.refreshPlans()
    const routine = [store.refreshPlans(), store.refreshForEvent('plan.generated'), store.refreshAll()]
    expect(sent('plans')).toBe(1)
    await answer('plans', [plan('EP-1')])
    expect(await first).toHaveLength(1)
    // The marked follow-up: one request, whatever number of routine reads asked for it.
    expect(sent('plans')).toBe(2)
    await answer('plans', [plan('EP-1'), plan('EP-2')])
    await answer('status', running)
    await answer('halts', [])
    await Promise.all(routine)
    expect(sent('plans')).toBe(2)
    expect(store.plans.map((p) => p.plan_id)).toEqual(['EP-1', 'EP-2'])
  })

  it('turns a burst of 300 events into one read in flight and one after it per key', async () => {
    store.currentPlanId = 'EP-1'
    const burst = Array.from({ length: 300 }, () => store.refreshForEvent('phase.decision'))
    expect(calls.map((c) => c.method).sort()).toEqual(['decisions', 'plan', 'plans', 'status'])
    const values: Record<string, unknown> = { decisions: [], plan: plan('EP-1'), plans: [], status: running }
    for (const method of Object.keys(values)) await answer(method, values[method])
    expect(calls).toHaveLength(8)
    for (const method of Object.keys(values)) await answer(method, values[method])
    await Promise.all(burst)
    expect(calls).toHaveLength(8)
  })

  it('lets the Retry button supersede the read in flight', async () => {
    void store.refreshPlans()
    const View = defineComponent({
      setup: () => () =>
        h(ResourceStateNotice, {
          state: { phase: 'error', key: 'k', error: { kind: 'network', operation: 'plans', retryable: true } },
          label: 'plans',
          onRetry: () => store.refreshPlans(),
        }),
    })
    const w = mount(View)
    await w.get('button').trigger('click')
    expect(sent('plans')).toBe(2)
    // The newer request's answer is the one applied; the older one is dropped when it comes.
    await answer('plans', [plan('OLD')])
    expect(store.plansResource.phase).toBe('loading')
    await answer('plans', [plan('NEW')])
    expect(store.plans.map((p) => p.plan_id)).toEqual(['NEW'])
    expect(sent('plans')).toBe(2)
  })

  it("names a timed-out read's failure, with Retry, while the read queued behind it is out", async () => {
    void store.refreshPlans()
    await answer('plans', [plan('EP-1')])
    const View = defineComponent({
      setup: () => () => h(ResourceStateNotice, { state: store.plansResource, label: 'plans', onRetry: () => store.refreshPlans() }),
    })
    const w = mount(View)
    // A hung runtime: the read out times out, and the next refresh's read is queued behind it.
    void store.refreshPlans()
    void store.refreshPlans()
    expect(w.text()).toContain('confirmed')
    await fail('plans', new ApiError({ kind: 'network', operation: 'plans', retryable: true }))
    expect(sent('plans')).toBe(3)
    expect(store.plansResource.phase).toBe('loading')
    expect(w.text()).toMatch(/^stale · plans last confirmed .* · The runtime could not be reached\.Retry$/)
    // The user's Retry is under way, and says so, until it too has an outcome.
    await w.get('button').trigger('click')
    expect(w.text()).toMatch(/^Refreshing plans · last confirmed /)
    await fail('plans', new ApiError({ kind: 'network', operation: 'plans', retryable: true }))
    await fail('plans', new ApiError({ kind: 'network', operation: 'plans', retryable: true }))
    expect(w.text()).toMatch(/^stale · plans/)
  })

  it('starts at once in a new scope, dropping the old scope\'s follow-up', async () => {
    void store.refreshPlans()
    const waiting = store.refreshPlans()
    store.resetProjectScope()
    expect(await waiting).toBeUndefined()
    void store.refreshPlans()
    expect(sent('plans')).toBe(2)
  })
})
