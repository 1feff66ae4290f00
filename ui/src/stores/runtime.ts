// The one application-wide store: every runtime read and action goes through here.
//
// It is composed of small modules; a screen adds to it as follows.
// - A read: a key builder in keys.ts (the key carries the value type), a client method in
//   api/runtimeApi.ts, then a `refresh…`/`load…` action below that calls `cache.load(key, …)`
//   and, when views need it by name, a `…Resource` member from `cache.read(key)`.
//   `currentValue`/`visibleValue`/`confirmedValue` of that state are typed by the key.
// - A mutation: a key builder in `mutationKeys` (keys.ts, carrying the result type), then an
//   action below that calls `mutationRunner.run(key, operation, action, followUp)`.
// - A reaction to a named event of the stream: its reads in eventRouting.ts.
// - Reads are routine unless started inside `asUserRead` (Retry, Refresh): a routine read of a
//   key already in flight starts none, and one more follows when that read settles.
// - Shared view state (selections, drafts, dialog flags): viewState.ts, returned below by name.
// Connection phases and announcements live in connection.ts; resource and mutation state
// transitions in resourceState.ts. Views never call the runtime directly, and no action throws.
import { defineStore } from 'pinia'
import { computed, shallowRef, watch } from 'vue'
import { errorMessage, type ApiErrorRecord, type Operation } from '../api/errors'
import type { GenerateResult, PlanDetail, PlanSummary } from '../api/records'
import { runtimeApi, type RuntimeClient } from '../api/runtimeApi'
import { isLoopbackPage, readToken, saveToken } from '../api/token'
import { createConnection } from './connection'
import { everyRefetch, refetchesFor, type Refetch } from './eventRouting'
import { mutationKeys, newProjectScope, normalizeTargetPath, resourceKeys, type ResourceKey } from './keys'
import { createMutationRunner } from './mutationRunner'
import { createResourceCache } from './resourceCache'
import { confirmedValue, currentValue, visibleValue, type ResourceState } from './resourceState'
import { createScope } from './scope'
import { asUserRead } from './userReads'
import { createViewState } from './viewState'

export type { AuthMode, ConnMode, ConnectionPhase, ConnectionState } from './connection'
export type { MutationNotice } from './mutationRunner'

const unlistedDetail = 'The path was not present in the current target listing.'

export const useRuntimeStore = defineStore('runtime', () => {
  const scope = createScope()
  /** The project scope that every key read or written below belongs to. */
  const currentScope = () => scope.projectScope.value

  const conn = createConnection({
    isLoopbackPage: () => isLoopbackPage(),
    hasStoredToken: () => readToken() !== '',
    now: () => Date.now(),
  })
  // A 401 anywhere asks for a token; any other failure of the status read means the
  // runtime could not be reached. Failed reads of other resources leave the connection alone.
  const afterFailure = (error: ApiErrorRecord, operation?: Operation) => {
    if (error.kind === 'auth-required') conn.requireAuthentication()
    else if (operation === 'status') conn.statusFailed()
  }
  // Tokens saved so far. A read that went out before the newest token was saved says nothing
  // about that token: its 401 does not ask for one again (the token check reads it again).
  let tokensSaved = 0
  const cache = createResourceCache(scope, {
    confirmed: (operation) => {
      if (operation === 'status') conn.statusConfirmed()
    },
    failed: (operation, error, sentAt) => {
      if (error.kind === 'auth-required' && sentAt < tokensSaved) return
      afterFailure(error, operation)
    },
    started: () => tokensSaved,
  })
  const runner = createMutationRunner(scope, (error) => afterFailure(error))
  const view = createViewState()
  const { currentPlanId, selectedDecisionId, selectedTargetPath } = view.state

  // The runtime client; setRuntimePort replaces it.
  let client: RuntimeClient = runtimeApi

  // ---- resources of the current scope
  const statusResource = computed(() => cache.read(resourceKeys.status(currentScope())))
  const plansResource = computed(() => cache.read(resourceKeys.plans(currentScope())))
  const decisionsResource = computed(() => cache.read(resourceKeys.decisions(currentScope())))
  const haltsResource = computed(() => cache.read(resourceKeys.halts(currentScope())))
  const systemResourcesResource = computed(() => cache.read(resourceKeys.systemResources(currentScope())))
  const systemProvidersResource = computed(() => cache.read(resourceKeys.systemProviders(currentScope())))
  const systemLaunchResource = computed(() => cache.read(resourceKeys.systemLaunch(currentScope())))
  const targetListResource = computed(() => cache.read(resourceKeys.targetList(currentScope())))
  const currentPlanResource = computed(() =>
    currentPlanId.value === null ? null : cache.read(resourceKeys.plan(currentScope(), currentPlanId.value)),
  )
  const currentDecisionResource = computed(() =>
    selectedDecisionId.value === null ? null : cache.read(resourceKeys.decision(currentScope(), selectedDecisionId.value)),
  )
  const currentTargetFileResource = computed(() =>
    selectedTargetPath.value === null ? null : cache.read(resourceKeys.targetFile(currentScope(), selectedTargetPath.value)),
  )

  const planResource = (id: string) => cache.read(resourceKeys.plan(currentScope(), id))
  const decisionResource = (id: string) => cache.read(resourceKeys.decision(currentScope(), id))
  const targetFileResource = (path: string) => cache.read(resourceKeys.targetFile(currentScope(), path))
  const resourceIsCurrent = (key: string) => cache.read(key).phase === 'success'

  // Visible values, assignable: null makes the resource idle, a value stores it as confirmed now.
  const visible = <T>(key: () => ResourceKey<T>) =>
    computed<T | null>({
      get: () => visibleValue(cache.read(key())) ?? null,
      set: (value) => cache.assign(key(), value),
    })
  const visibleList = <T>(key: () => ResourceKey<T[]>) =>
    computed<T[]>({
      get: () => visibleValue(cache.read(key())) ?? [],
      set: (value) => cache.assign(key(), value),
    })
  const status = visible(() => resourceKeys.status(currentScope()))
  const plans = visibleList(() => resourceKeys.plans(currentScope()))
  const decisions = visibleList(() => resourceKeys.decisions(currentScope()))
  const halts = visibleList(() => resourceKeys.halts(currentScope()))
  const currentPlan = computed<PlanDetail | null>({
    get: () => visibleValue(currentPlanResource.value) ?? null,
    set: (value) => {
      currentPlanId.value = value?.plan_id ?? null
      if (value) cache.assign(resourceKeys.plan(currentScope(), value.plan_id), value)
    },
  })

  // The plans of the last accepted read, kept through a failed read of any kind: one malformed
  // answer must not end the engagement the header and footer show (and the command being typed).
  const lastConfirmedPlans = shallowRef<readonly PlanSummary[]>([])
  watch(plansResource, (state) => {
    if (state.phase === 'success') lastConfirmedPlans.value = state.current.value
    else if (state.phase === 'idle') lastConfirmedPlans.value = []
  })

  const lastError = computed(() => {
    const record = cache.lastErrorRecord()
    return record ? errorMessage(record) : ''
  })

  // ---- reads
  const refreshStatus = () => cache.load(resourceKeys.status(currentScope()), 'status', () => client.status())
  const refreshPlans = () => cache.load(resourceKeys.plans(currentScope()), 'plans', () => client.plans())
  const refreshDecisions = (limit = 200) =>
    cache.load(resourceKeys.decisions(currentScope()), 'decisions', () => client.decisions(limit))
  const refreshHalts = () => cache.load(resourceKeys.halts(currentScope()), 'halts', () => client.halts())
  const refreshSystemResources = () =>
    cache.load(resourceKeys.systemResources(currentScope()), 'system-resources', () => client.systemResources())
  const refreshSystemProviders = () =>
    cache.load(resourceKeys.systemProviders(currentScope()), 'system-providers', () => client.systemProviders())
  const refreshSystemLaunch = () =>
    cache.load(resourceKeys.systemLaunch(currentScope()), 'system-launch', () => client.systemLaunch())
  const refreshPlan = (id: string) => cache.load(resourceKeys.plan(currentScope(), id), 'plan', () => client.plan(id))
  const loadPlan = (id: string) => {
    currentPlanId.value = id
    return refreshPlan(id)
  }
  const loadDecision = (id: string) => {
    selectedDecisionId.value = id
    return cache.load(resourceKeys.decision(currentScope(), id), 'decision', () => client.decision(id))
  }
  const loadTargetList = () => cache.load(resourceKeys.targetList(currentScope()), 'target-list', () => client.targetFiles())

  /** Listed only against a confirmed, current listing: a listing being re-read counts as none. */
  const isListed = (path: string) => {
    const listing = targetListResource.value
    return listing.phase === 'success' && listing.current.value.files.some((f) => normalizeTargetPath(f.path) === path)
  }
  const loadTargetFile = async (path: string) => {
    const normalized = normalizeTargetPath(path)
    selectedTargetPath.value = normalized
    const key = resourceKeys.targetFile(currentScope(), normalized)
    if (!isListed(normalized)) {
      cache.reject(key, 'target-file', unlistedDetail)
      return undefined
    }
    return cache.load(key, 'target-file', () => client.targetFile(normalized))
  }

  const refreshAll = async () => {
    await Promise.allSettled([refreshStatus(), refreshPlans(), refreshHalts()])
  }

  // ---- actions
  const generateBlueprint = async (idea: string): Promise<GenerateResult | undefined> => {
    const trimmed = idea.trim()
    const key = mutationKeys.generate(currentScope())
    if (!trimmed || runner.isPending(key)) return undefined
    view.state.generationDraft.value = idea
    return runner.run(key, 'generate', () => client.generateBlueprint(trimmed), () => refreshPlans())
  }
  const pause = () =>
    runner.run(mutationKeys.orchestratorControl(currentScope()), 'pause', () => client.pause(), () => refreshStatus())
  const shutdown = () =>
    runner.run(mutationKeys.orchestratorControl(currentScope()), 'shutdown', () => client.shutdown(), () => refreshStatus())
  const resume = async (planId: string, input?: string) => {
    const key = mutationKeys.resume(currentScope(), planId)
    if (runner.isPending(key)) return undefined
    view.keepResumeDraft(planId, input ?? '')
    return runner.run(
      key,
      'resume',
      () => client.resume(planId, input),
      () => Promise.allSettled([refreshPlan(planId), refreshPlans(), refreshHalts(), refreshStatus()]),
    )
  }
  const runTarget = async (path: string) => {
    const normalized = normalizeTargetPath(path)
    if (!isListed(normalized)) {
      cache.reject(resourceKeys.targetFile(currentScope(), normalized), 'target-run', unlistedDetail)
      return undefined
    }
    view.state.lastTargetRunPath.value = normalized
    return runner.run(
      mutationKeys.targetRun(currentScope(), normalized),
      'target-run',
      () => client.targetRun(normalized),
      () => {
        const keys = new Set<string>([resourceKeys.targetList(currentScope()), resourceKeys.targetFile(currentScope(), normalized)])
        if (selectedTargetPath.value !== null) keys.add(resourceKeys.targetFile(currentScope(), selectedTargetPath.value))
        for (const key of keys) cache.invalidate(key)
      },
    )
  }

  // ---- live updates
  const refetch: Record<Refetch, () => Promise<unknown> | undefined> = {
    status: refreshStatus,
    plans: refreshPlans,
    openPlan: () => (currentPlanId.value === null ? undefined : loadPlan(currentPlanId.value)),
    decisions: () => refreshDecisions(200),
    halts: refreshHalts,
  }
  /** Repeats those reads together (routine: a key in flight is read once more after it). */
  const refetchAll = async (reads: readonly Refetch[]) => {
    await Promise.allSettled(reads.map((read) => refetch[read]()))
  }
  const refreshForEvent = (name: string) => refetchAll(refetchesFor(name))
  /** What events would have re-read, after a gap in them; a list no screen has read stays unread. */
  const catchUp = () =>
    refetchAll(everyRefetch.filter((read) => read !== 'decisions' || decisionsResource.value.phase !== 'idle'))

  // ---- authentication
  const saveTokenAndRetry = async (token: string): Promise<boolean> => {
    const trimmed = token.trim()
    if (!trimmed) return false
    // Stored before it is known to work: every request reads the token from storage.
    saveToken(trimmed)
    tokensSaved += 1
    const mark = scope.mark()
    conn.beginTokenRetry()
    // The check supersedes reads already out: those went without the token, and a slow
    // runtime would otherwise keep the check waiting behind them.
    let accepted = (await asUserRead(refreshStatus)) !== undefined
    if (!scope.isCurrent(mark)) return false
    // Superseded by another read the user asked for: its answer judges the token.
    while (!accepted && conn.connection.value.state === 'connecting' && statusResource.value.phase === 'loading') {
      accepted = (await refreshStatus()) !== undefined
      if (!scope.isCurrent(mark)) return false
    }
    if (!accepted || conn.connection.value.state === 'auth-required') return false
    // Every screen comes back: whatever failed for want of a token, and whatever is still out
    // without one, is read again with it.
    const readAgain = (state: ResourceState) =>
      (state.phase === 'error' && state.error.kind === 'auth-required') || (state.phase === 'loading' && !state.asked)
    await asUserRead(() => Promise.allSettled([refreshPlans(), refreshHalts(), cache.reread(readAgain)]))
    if (!scope.isCurrent(mark)) return false
    return conn.tokenJudged() && conn.connection.value.state === 'polling'
  }

  const resetProjectScope = (next: string = newProjectScope()) => {
    scope.reset(next)
    cache.reset()
    runner.reset()
    view.reset()
    conn.reset()
  }

  const setRuntimePort = (next: RuntimeClient) => {
    client = next
  }

  return {
    projectScope: scope.projectScope,
    resources: cache.resources,
    mutations: runner.mutations,
    mutationNotice: runner.mutationNotice,
    connection: conn.connection,
    ...view.state,
    statusResource,
    plansResource,
    lastConfirmedPlans,
    decisionsResource,
    haltsResource,
    systemResourcesResource,
    systemProvidersResource,
    systemLaunchResource,
    targetListResource,
    currentPlanResource,
    currentDecisionResource,
    currentTargetFileResource,
    status,
    plans,
    decisions,
    halts,
    currentPlan,
    connMode: conn.connMode,
    needsToken: conn.needsToken,
    lastError,
    mutationState: runner.mutationState,
    planResource,
    decisionResource,
    targetFileResource,
    resourceIsCurrent,
    confirmedValue,
    currentValue,
    refreshStatus,
    refreshPlans,
    refreshDecisions,
    refreshHalts,
    refreshSystemResources,
    refreshSystemProviders,
    refreshSystemLaunch,
    refreshPlan,
    loadPlan,
    loadDecision,
    loadTargetList,
    loadTargetFile,
    refreshAll,
    generateBlueprint,
    pause,
    shutdown,
    resume,
    runTarget,
    invalidate: cache.invalidate,
    setConn: conn.setConn,
    setResumeDraft: view.setResumeDraft,
    setPreferredName: view.setPreferredName,
    editPreferredName: view.editPreferredName,
    markSseOpen: conn.markSseOpen,
    markSseUnavailable: conn.markSseUnavailable,
    refreshForEvent,
    refetchAll,
    catchUp,
    asUserRead,
    requireAuthentication: conn.requireAuthentication,
    saveTokenAndRetry,
    resetProjectScope,
    setRuntimePort,
  }
})

export type RuntimeStore = ReturnType<typeof useRuntimeStore>
export type { ResourceState }
