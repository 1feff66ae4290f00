import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../../src/api/errors'
import type { PlanSummary } from '../../src/api/records'
import type { RuntimeClient } from '../../src/api/runtimeApi'
import { usePlanFocus } from '../../src/plans/usePlanFocus'
import { useGenerate } from '../../src/composables/useGenerate'
import { commandMutationKey, mutationKeys, newProjectScope, normalizeTargetPath, resourceKeys } from '../../src/stores/keys'
import { planCrumb, planNumber, planSlug } from '../../src/plans/planHelpers'
import { combinedFreshness } from '../../src/stores/resourceState'
import type { ConnMode } from '../../src/stores/connection'
import { useRuntimeStore } from '../../src/stores/runtime'

interface Deferred<T> {
  resolve(value: T): void
  reject(error: unknown): void
  promise: Promise<T>
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { resolve, reject, promise }
}
const flush = () => new Promise((r) => setTimeout(r, 0))

type Method = keyof RuntimeClient
/** A client whose every call waits for the test to answer it. */
function fakeClient() {
  const calls: { method: Method; args: unknown[]; d: Deferred<unknown> }[] = []
  const client = new Proxy({} as RuntimeClient, {
    get: (_t, method: Method) => (...args: unknown[]) => {
      const d = deferred<unknown>()
      calls.push({ method, args, d })
      return d.promise
    },
  })
  const pending = (method: Method) => calls.filter((c) => c.method === method)
  /** Answer the next unanswered calls of method in order. */
  const take = (method: Method) => {
    const call = calls.find((c) => c.method === method)
    if (!call) throw new Error(`no pending ${method}`)
    calls.splice(calls.indexOf(call), 1)
    return call
  }
  return { client, calls, pending, take }
}

const room = { active: [], queued: [], deferred: [], deactivated: [] }
const plan = (id: string, status: PlanSummary['status'], title = 'A plan'): PlanSummary => ({
  plan_id: id,
  title,
  status,
  phase: null,
  touches: [],
  revision: 'r',
  room,
  decisions: [],
})
const statusRecord = { state: 'running', runtime_version: '1' } as const
const err = (kind: string, operation: string, status?: number) =>
  new ApiError({ kind: kind as 'network', operation, status, retryable: true })

let fake: ReturnType<typeof fakeClient>
let store: ReturnType<typeof useRuntimeStore>
function freshStore() {
  setActivePinia(createPinia())
  store = useRuntimeStore()
  fake = fakeClient()
  store.setRuntimePort(fake.client)
}

beforeEach(() => {
  localStorage.clear()
  freshStore()
})
afterEach(() => {
  vi.unstubAllGlobals()
})

function remotePage() {
  vi.stubGlobal('location', { hostname: 'corvane.test' })
}

describe('project scope', () => {
  const v4 = /^document:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
  it('is a lower-case version-4 UUID, also where randomUUID is missing (plain-http pages)', () => {
    expect(newProjectScope()).toMatch(v4)
    expect(newProjectScope(() => 'ABC')).toBe('document:abc')
    vi.stubGlobal('crypto', { getRandomValues: (a: Uint8Array) => a.fill(0xff) })
    expect(newProjectScope()).toBe('document:ffffffff-ffff-4fff-bfff-ffffffffffff')
    freshStore()
    expect(store.projectScope).toMatch(v4)
  })
})

describe('resource reads', () => {
  it('applies only the newest answer of a key', async () => {
    const first = store.refreshPlans()
    const second = store.asUserRead(() => store.refreshPlans())
    const [a, b] = [fake.take('plans'), fake.take('plans')]
    b.d.resolve([plan('EP-2', 'done')])
    expect(await second).toHaveLength(1)
    a.d.resolve([plan('EP-1', 'done')])
    expect(await first).toBeUndefined()
    expect(store.plans.map((p) => p.plan_id)).toEqual(['EP-2'])
    expect(store.plansResource.phase).toBe('success')
  })

  it('keeps the last good value only for network, server and auth failures', async () => {
    const ok = store.refreshPlans()
    fake.take('plans').d.resolve([plan('EP-1', 'in-flight', 'Add: user login')])
    await ok
    const focus = usePlanFocus()

    const refreshing = store.refreshPlans()
    expect(store.plansResource).toMatchObject({ phase: 'loading', lastSuccess: { value: [{ plan_id: 'EP-1' }] } })
    expect(store.plans).toHaveLength(1)
    // A routine re-read of a current list is no reason for the last-confirmed mark.
    expect(focus.contextQualified.value).toBe(false)
    fake.take('plans').d.reject(err('network', 'plans'))
    await refreshing
    expect(store.plansResource).toMatchObject({ phase: 'error', lastSuccess: { value: [{ plan_id: 'EP-1' }] } })
    expect(store.plans).toEqual([])
    expect(combinedFreshness([store.plansResource])).toBe('stale')
    expect(focus.contextualSummary.value?.plan_id).toBe('EP-1')
    expect(focus.contextQualified.value).toBe(true)
    expect(focus.crumb.value).toBe('ep/1-add-user-login')
    expect(store.lastError).toBe('The runtime could not be reached.')
    // A re-read after the failure keeps the mark until an answer is accepted.
    const retry = store.refreshPlans()
    expect(store.plansResource).toMatchObject({ phase: 'loading', lastFailure: { kind: 'network' } })
    expect(focus.contextQualified.value).toBe(true)
    fake.take('plans').d.resolve([plan('EP-1', 'in-flight', 'Add: user login')])
    await retry
    expect(focus.contextQualified.value).toBe(false)
    void store.refreshPlans()
    expect(store.plansResource).not.toHaveProperty('lastFailure')
    fake.take('plans').d.reject(err('server', 'plans', 500))
    await flush()

    const broken = store.refreshPlans()
    fake.take('plans').d.reject(err('unexpected', 'plans'))
    await broken
    expect(store.plansResource.phase).toBe('error')
    expect('lastSuccess' in store.plansResource).toBe(false)
    // The engagement outlives one malformed answer, marked as last confirmed.
    expect(focus.contextualSummary.value?.plan_id).toBe('EP-1')
    expect(focus.contextQualified.value).toBe(true)
    void store.refreshPlans()
    expect('lastSuccess' in store.plansResource).toBe(false)
  })

  it('drops answers after invalidate and after a scope reset, even to the same scope', async () => {
    const read = store.refreshPlans()
    store.invalidate(resourceKeys.plans(store.projectScope))
    fake.take('plans').d.resolve([])
    expect(await read).toBeUndefined()
    expect(store.plansResource.phase).toBe('idle')

    const scope = store.projectScope
    const before = store.refreshStatus()
    store.resetProjectScope(scope)
    const after = store.refreshStatus()
    fake.take('status').d.resolve(statusRecord)
    expect(await before).toBeUndefined()
    expect(store.statusResource.phase).toBe('loading')
    fake.take('status').d.resolve(statusRecord)
    expect(await after).toEqual(statusRecord)
  })

  it('turns thrown non-records into network errors and moves the connection', async () => {
    const read = store.refreshStatus()
    fake.take('status').d.reject(new TypeError('boom'))
    await read
    expect(store.statusResource).toMatchObject({ phase: 'error', error: { kind: 'network', operation: 'status' } })
    expect(store.connection.state).toBe('disconnected')
    // A failed read of another resource leaves the connection alone.
    const id = store.connection.transitionId
    const other = store.refreshHalts()
    fake.take('halts').d.reject(err('server', 'halts', 500))
    await other
    expect(store.connection.transitionId).toBe(id)
  })
})

describe('target files', () => {
  async function listed(paths: string[]) {
    const read = store.loadTargetList()
    fake.take('targetFiles').d.resolve({ root: '/t', files: paths.map((path) => ({ path, size: 1, mtime: 't', contentType: 'text/plain' })) })
    await read
  }

  it('normalises paths', () => {
    expect(normalizeTargetPath('.\\src\\\\a//b.ts')).toBe('src/a/b.ts')
    expect(normalizeTargetPath('././x')).toBe('./x')
  })

  it('finds a listed entry through a backslash path with a leading ./', async () => {
    await listed(['src\\main.ts'])
    const read = store.loadTargetFile('.\\src\\main.ts')
    expect(store.selectedTargetPath).toBe('src/main.ts')
    const call = fake.take('targetFile')
    expect(call.args).toEqual(['src/main.ts'])
    call.d.resolve({ path: 'src/main.ts', size: 1, mtime: 't', contentType: 'text/plain', content: 'x' })
    await read
    expect(store.currentTargetFileResource?.phase).toBe('success')
  })

  it('rejects a path while the listing is refreshed, superseding a read in flight', async () => {
    await listed(['a.txt'])
    const inFlight = store.loadTargetFile('a.txt')
    void store.loadTargetList()
    await store.loadTargetFile('a.txt')
    expect(store.selectedTargetPath).toBe('a.txt')
    expect(store.targetFileResource('a.txt')).toMatchObject({
      phase: 'error',
      error: { kind: 'invalid-request', operation: 'target-file', status: 400, detail: 'The path was not present in the current target listing.', retryable: false },
    })
    fake.take('targetFile').d.resolve({ path: 'a.txt', size: 1, mtime: 't', contentType: 'text/plain', content: 'x' })
    expect(await inFlight).toBeUndefined()
    expect(store.targetFileResource('a.txt').phase).toBe('error')
  })

  it('runTarget of an unlisted path sends nothing and creates no mutation', async () => {
    await listed(['a.py'])
    await store.runTarget('b.py')
    expect(fake.pending('targetRun')).toHaveLength(0)
    expect(store.mutations).toEqual({})
    expect(store.targetFileResource('b.py')).toMatchObject({ phase: 'error', error: { operation: 'target-run' } })
  })

  it('runTarget invalidates the listing and the file resources after success', async () => {
    await listed(['a.py', 'b.py'])
    const view = store.loadTargetFile('b.py')
    fake.take('targetFile').d.resolve({ path: 'b.py', size: 1, mtime: 't', contentType: 'x', content: '' })
    await view
    const run = store.runTarget('./a.py')
    expect(store.lastTargetRunPath).toBe('a.py')
    fake.take('targetRun').d.resolve({ path: 'a.py', cmd: 'py', exitCode: 0, signal: null, durationMs: 1, stdout: '', stderr: '', truncated: false })
    await run
    expect(store.targetListResource.phase).toBe('idle')
    expect(store.targetFileResource('b.py').phase).toBe('idle')
    expect(store.mutationState(mutationKeys.targetRun(store.projectScope, 'a.py')).phase).toBe('success')
  })
})

describe('mutations', () => {
  it('sends nothing for a second start while pause/shutdown is pending', async () => {
    const shutdown = store.shutdown()
    expect(await store.pause()).toBeUndefined()
    expect(fake.pending('pause')).toHaveLength(0)
    fake.take('shutdown').d.resolve({ ok: true })
    await flush()
    expect(fake.pending('status')).toHaveLength(1)
    fake.take('status').d.resolve(statusRecord)
    expect(await shutdown).toEqual({ ok: true })
  })

  it('finishes the follow-up reads before the action resolves', async () => {
    store.currentPlanId = 'EP-1'
    let settled = false
    const resume = store.resume('EP-1', 'go on').then((r) => {
      settled = true
      return r
    })
    fake.take('resume').d.resolve({ ok: true })
    await flush()
    expect(fake.calls.map((c) => c.method).sort()).toEqual(['halts', 'plan', 'plans', 'status'])
    for (const method of ['plan', 'plans', 'halts'] as const) fake.take(method).d.reject(err('server', method, 500))
    await flush()
    expect(settled).toBe(false)
    fake.take('status').d.resolve(statusRecord)
    expect(await resume).toEqual({ ok: true })
    expect(store.mutationNotice).toMatchObject({ operation: 'resume', phase: 'success' })
  })

  it('records a resume draft only when the plan has none', async () => {
    void store.resume('EP-1')
    expect(store.resumeDrafts).toEqual({ 'EP-1': '' })
    fake.take('resume').d.reject(err('plan-not-resumable', 'resume', 409))
    await flush()
    void store.resume('EP-1', 'new text')
    expect(store.resumeDrafts['EP-1']).toBe('')
    store.setResumeDraft('EP-2', 'mine')
    void store.resume('EP-2', 'other')
    expect(store.resumeDrafts['EP-2']).toBe('mine')
    // An id that names a member every object inherits still has no draft of its own.
    void store.resume('constructor', 'first')
    expect(Object.getOwnPropertyDescriptor(store.resumeDrafts, 'constructor')?.value).toBe('first')
  })

  it('keeps the previous result through a failure and counts notices across the store', async () => {
    const { generate, generating, last, error } = useGenerate()
    expect(await generate('   ')).toBeNull()
    const one = generate('  first idea ')
    expect(generating.value).toBe(true)
    expect(store.generationDraft).toBe('  first idea ')
    const call = fake.take('generateBlueprint')
    expect(call.args).toEqual(['first idea'])
    const result = { plan_id: 'EP-3', title: 't', status: 'draft', source: 'model' } as const
    call.d.resolve(result)
    await flush()
    fake.take('plans').d.resolve([])
    expect(await one).toEqual(result)
    const two = generate('second')
    expect(last.value).toEqual(result)
    fake.take('generateBlueprint').d.reject(err('server', 'generate', 500))
    expect(await two).toBeNull()
    expect(error.value).toBe('The runtime reported a server error.')
    expect(last.value).toEqual(result)
    expect(store.mutationNotice).toMatchObject({ operation: 'generate', phase: 'error', transitionId: 4 })
  })

  it('posts no notice of an old scope', async () => {
    const p = store.pause()
    const notice = store.mutationNotice
    store.resetProjectScope()
    fake.take('pause').d.resolve({ ok: true })
    expect(await p).toBeUndefined()
    expect(store.mutationNotice).toBeNull()
    expect(notice?.phase).toBe('pending')
  })
})

describe('connection', () => {
  it('goes connecting → polling → live on a loopback page, with no-op transitions kept', async () => {
    expect(store.connection).toMatchObject({ state: 'connecting', authMode: 'loopback', transitionId: 0 })
    const read = store.refreshStatus()
    fake.take('status').d.resolve(statusRecord)
    await read
    expect(store.connection).toMatchObject({ state: 'polling', authMode: 'loopback', transitionId: 1 })
    store.markSseOpen()
    expect(store.connMode).toBe('sse')
    const id = store.connection.transitionId
    const again = store.refreshStatus()
    fake.take('status').d.resolve(statusRecord)
    await again
    store.markSseOpen()
    expect(store.connection).toMatchObject({ state: 'live', transitionId: id })
    // A loopback page in front of a runtime in bearer mode asks for the token too.
    const denied = store.refreshPlans()
    fake.take('plans').d.reject(err('auth-required', 'plans', 401))
    await denied
    expect(store.connection).toMatchObject({ state: 'auth-required', authMode: 'loopback' })
  })

  it.each([
    ['with a stored token', 'tok', 'bearer'],
    ['without a token', '', 'unknown'],
  ])('moves a remote page to auth-required on a 401 %s', async (_name, token, authMode) => {
    remotePage()
    if (token) localStorage.setItem('corvane.token', token)
    freshStore()
    expect(store.connection.authMode).toBe(authMode)
    const read = store.refreshPlans()
    fake.take('plans').d.reject(err('auth-required', 'plans', 401))
    await read
    expect(store.connection).toMatchObject({ state: 'auth-required', authMode })
    expect(store.needsToken).toBe(true)
    expect(store.connMode).toBe('connecting')
    store.markSseOpen()
    store.markSseUnavailable()
    expect(store.connection.state).toBe('auth-required')
  })

  it.each<[ConnMode, string]>([
    ['sse', 'live'],
    ['poll', 'polling'],
    ['closed', 'disconnected'],
    ['connecting', 'connecting'],
  ])('connMode %s sets %s', (mode, state) => {
    store.setConn(mode)
    expect(store.connection.state).toBe(state)
  })

  it('reports the runtime answering without a token as transport, and stream failure as polling', async () => {
    remotePage()
    freshStore()
    const read = store.refreshStatus()
    fake.take('status').d.resolve(statusRecord)
    await read
    expect(store.connection).toMatchObject({ state: 'polling', authMode: 'transport' })
    store.markSseOpen()
    store.markSseUnavailable()
    expect(store.connection.state).toBe('polling')
    store.setConn('closed')
    store.markSseUnavailable()
    expect(store.connection.state).toBe('disconnected')
  })

  it('always takes a new transition on a scope reset', () => {
    const id = store.connection.transitionId
    store.resetProjectScope(store.projectScope)
    expect(store.connection).toMatchObject({ state: 'connecting', transitionId: id + 1 })
  })
})

describe('saveTokenAndRetry', () => {
  beforeEach(() => {
    remotePage()
    freshStore()
  })

  it('refuses blank tokens', async () => {
    expect(await store.saveTokenAndRetry('   ')).toBe(false)
    expect(localStorage.getItem('corvane.token')).toBeNull()
    expect(fake.calls).toEqual([])
  })

  it('tries a token on a loopback page too, keeping its auth mode', async () => {
    vi.stubGlobal('location', { hostname: '127.0.0.1' })
    freshStore()
    store.requireAuthentication()
    const attempt = store.saveTokenAndRetry('abc')
    expect(store.connection).toMatchObject({ state: 'connecting', authMode: 'loopback' })
    fake.take('status').d.resolve(statusRecord)
    await flush()
    fake.take('plans').d.resolve([])
    fake.take('halts').d.resolve([])
    expect(await attempt).toBe(true)
    expect(store.connection).toMatchObject({ state: 'polling', authMode: 'loopback' })
    expect(localStorage.getItem('corvane.token')).toBe('abc')
  })

  it('returns false and keeps the rejected token when the runtime answers 401', async () => {
    const attempt = store.saveTokenAndRetry('  wrong ')
    expect(store.connection).toMatchObject({ state: 'connecting', authMode: 'bearer' })
    fake.take('status').d.reject(err('auth-required', 'status', 401))
    expect(await attempt).toBe(false)
    expect(store.connection).toMatchObject({ state: 'auth-required', authMode: 'bearer' })
    expect(localStorage.getItem('corvane.token')).toBe('wrong')
  })

  it('accepts a token, re-reading status while another read is in flight', async () => {
    const other = store.refreshStatus()
    const attempt = store.saveTokenAndRetry('good')
    const [first, second] = [fake.take('status'), fake.take('status')]
    first.d.resolve(statusRecord)
    await other
    second.d.resolve(statusRecord)
    await flush()
    fake.take('plans').d.resolve([])
    fake.take('halts').d.resolve([])
    expect(await attempt).toBe(true)
    expect(store.connection).toMatchObject({ state: 'polling', authMode: 'bearer' })
  })

  it('reads again every screen that failed for want of a token', async () => {
    store.requireAuthentication()
    const reads = [store.loadPlan('EP-1'), store.refreshDecisions(), store.refreshSystemLaunch(), store.loadTargetList()]
    for (const method of ['plan', 'decisions', 'systemLaunch', 'targetFiles'] as const)
      fake.take(method).d.reject(err('auth-required', method, 401))
    await Promise.all(reads)
    // A read that went out before the token was saved answers 401 while the token is checked.
    const before = store.refreshHalts()
    const attempt = store.saveTokenAndRetry('good')
    fake.take('halts').d.reject(err('auth-required', 'halts', 401))
    await before
    expect(store.connection.state).toBe('connecting')
    fake.take('status').d.resolve(statusRecord)
    await flush()
    expect(fake.calls.map((c) => c.method).sort()).toEqual(['decisions', 'halts', 'plan', 'plans', 'systemLaunch', 'targetFiles'])
    fake.take('plan').d.resolve({ ...plan('EP-1', 'in-flight'), body: '' })
    fake.take('decisions').d.resolve([])
    fake.take('systemLaunch').d.resolve({ checks: [] })
    fake.take('targetFiles').d.resolve({ root: '/t', files: [] })
    fake.take('plans').d.resolve([])
    fake.take('halts').d.resolve([])
    expect(await attempt).toBe(true)
    for (const state of [store.currentPlanResource!, store.decisionsResource, store.haltsResource, store.targetListResource])
      expect(state.phase).toBe('success')
  })

  it('returns false on a network failure', async () => {
    const attempt = store.saveTokenAndRetry('good')
    fake.take('status').d.reject(err('network', 'status'))
    expect(await attempt).toBe(false)
    expect(store.connection.state).toBe('disconnected')
  })
})

describe('refreshForEvent', () => {
  it.each([
    ['orchestrator.paused', ['status']],
    ['orchestrator.anything', ['status']],
    ['plan.generated', ['plans']],
    ['plan.picked', ['plan', 'plans', 'status']],
    ['phase.start', ['plan', 'plans', 'status']],
    ['plan.done', ['plan', 'plans', 'status']],
    ['phase.decision', ['decisions', 'plan', 'plans', 'status']],
    ['phase.guardrail-trip', ['halts', 'plan', 'plans', 'status']],
    ['plan.halted', ['halts', 'plan', 'plans', 'status']],
    ['plan.resumed', ['halts', 'plan', 'plans', 'status']],
    ['unknown.event', []],
  ])('%s reads %j', async (name, methods) => {
    store.currentPlanId = 'EP-9'
    const done = store.refreshForEvent(name)
    expect(fake.calls.map((c) => c.method).sort()).toEqual(methods)
    if (methods.includes('plan')) expect(fake.pending('plan')[0]!.args).toEqual(['EP-9'])
    if (methods.includes('decisions')) expect(fake.pending('decisions')[0]!.args).toEqual([200])
    for (const c of [...fake.calls]) c.d.reject(err('server', c.method, 500))
    await done
  })

  it('reads no plan when none is open', () => {
    void store.refreshForEvent('plan.picked')
    expect(fake.pending('plan')).toHaveLength(0)
  })
})

describe('plan helpers and focus', () => {
  it.each([
    ['/resume ep-0042 try again', 'resume:EP-0042'],
    ['/RESUME Ep-7', 'resume:EP-7'],
    ['/resume 42', undefined],
    ['/approve', undefined],
    ['/pause', 'control'],
    ['  /Shutdown now', 'control'],
    ['/unknown', undefined],
    ['/', undefined],
    ['   build me a todo app', 'generate'],
  ])('commandMutationKey %j', (text, expected) => {
    const s = 'document:x'
    const map: Record<string, string> = {
      'resume:EP-0042': mutationKeys.resume(s, 'EP-0042'),
      'resume:EP-7': mutationKeys.resume(s, 'EP-7'),
      control: mutationKeys.orchestratorControl(s),
      generate: mutationKeys.generate(s),
    }
    expect(commandMutationKey(s, text, null)).toBe(expected && map[expected])
  })

  it('approve uses the focused halt', () => {
    expect(commandMutationKey('document:x', '/approve', 'EP-3')).toBe('document:x:plan:EP-3:resume')
  })

  it.each([
    ['Add: user login (beta)!!', 'add-user-login-beta'],
    ['abcdefghijklmnopqrstuvwxyz0 tail', 'abcdefghijklmnopqrstuvwxyz0'],
    ['!!!', ''],
  ])('planSlug %j', (title, slug) => {
    expect(planSlug(title)).toBe(slug)
  })

  it('crumbs and numbers', () => {
    expect(planCrumb({ plan_id: 'EP-0007', title: '?!' })).toBe('ep/0007')
    expect(planCrumb(null)).toBe('')
    expect(planNumber('EP-0012')).toBe(12)
    expect(planNumber('EP- -3x')).toBe(-3)
    expect(planNumber('EP-abc')).toBe(0)
  })

  it('auto-focuses in-flight, then halted, then the highest number', async () => {
    const focus = usePlanFocus()
    expect(focus.autoFocusId.value).toBeNull()
    store.plans = [plan('EP-0009', 'done'), plan('EP-0012', 'draft'), plan('EP-abc', 'draft')]
    expect(focus.autoFocusId.value).toBe('EP-0012')
    store.plans = [plan('EP-1', 'done'), plan('EP-2', 'halted'), plan('EP-3', 'in-flight')]
    expect(focus.autoFocusId.value).toBe('EP-3')
    focus.pinned.value = 'EP-2'
    expect(focus.focusId.value).toBe('EP-2')
    expect(focus.contextualSummary.value?.plan_id).toBe('EP-2')
    expect(focus.contextQualified.value).toBe(false)
  })
})
