// The one application-wide store: every runtime read and action goes through here.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import {
  classifyError,
  errorMessage,
  toApiError,
  type ApiErrorRecord,
  type Operation,
} from '../api/errors'
import type {
  DecisionSummary,
  GenerateResult,
  HaltNotice,
  PlanDetail,
  PlanSummary,
  RuntimeStatus,
  TargetListing,
} from '../api/records'
import { runtimeApi, type RuntimeClient } from '../api/runtimeApi'
import { isLoopbackPage, readToken, saveToken } from '../api/token'
import { mutationKeys, newProjectScope, normalizeTargetPath, resourceKeys } from './keys'
import {
  beginLoad,
  beginMutation,
  completeLoad,
  confirmedValue,
  failLoad,
  idleMutation,
  idleResource,
  visibleValue,
  type MutationState,
  type ResourceState,
} from './resourceState'

export type ConnectionPhase = 'connecting' | 'live' | 'polling' | 'disconnected' | 'auth-required'
export type AuthMode = 'loopback' | 'bearer' | 'unknown' | 'transport'
export type ConnMode = 'sse' | 'poll' | 'closed' | 'connecting'

export interface ConnectionState {
  state: ConnectionPhase
  authMode: AuthMode
  transitionId: number
  changedAt: number
}

export interface MutationNotice {
  scope: string
  key: string
  operation: Operation
  phase: 'pending' | 'success' | 'error'
  transitionId: number
}

const unlistedDetail = 'The path was not present in the current target listing.'

function initialAuthMode(): AuthMode {
  if (isLoopbackPage()) return 'loopback'
  return readToken() ? 'bearer' : 'unknown'
}

export const useRuntimeStore = defineStore('runtime', () => {
  const projectScope = ref(newProjectScope())
  const resources = shallowRef<Readonly<Record<string, ResourceState>>>({})
  const mutations = shallowRef<Readonly<Record<string, MutationState>>>({})
  const mutationNotice = shallowRef<MutationNotice | null>(null)
  const connection = shallowRef<ConnectionState>({
    state: 'connecting',
    authMode: initialAuthMode(),
    transitionId: 0,
    changedAt: Date.now(),
  })
  const focusPlanId = ref<string | null>(null)
  const currentPlanId = ref<string | null>(null)
  const selectedDecisionId = ref<string | null>(null)
  const decisionDialogOpen = ref(false)
  const decisionDialogTitle = ref('')
  const decisionDialogError = ref('')
  const selectedTargetPath = ref<string | null>(null)
  const lastTargetRunPath = ref<string | null>(null)
  const generationDraft = ref('')
  const resumeDrafts = ref<Record<string, string>>({})
  const preferredName = ref('')
  const preferredNameResolved = ref(false)

  // Internal: never shown to views.
  let client: RuntimeClient = runtimeApi
  let resourceCounters = new Map<string, number>()
  let mutationCounters = new Map<string, number>()
  let noticeCounter = 0
  let authRetryPending = false
  // Bumped on every scope reset, so an answer from before a reset never counts,
  // even when the reset keeps the same scope text.
  let scopeGeneration = 0

  const nextId = (counters: Map<string, number>, key: string) => {
    const id = (counters.get(key) ?? 0) + 1
    counters.set(key, id)
    return id
  }

  // ---- resource access
  const readResource = (key: string): ResourceState => resources.value[key] ?? idleResource(key)
  const writeResource = (key: string, state: ResourceState) => {
    resources.value = { ...resources.value, [key]: state }
  }
  const mutationState = (key: string): MutationState => mutations.value[key] ?? idleMutation
  const writeMutation = (key: string, state: MutationState) => {
    mutations.value = { ...mutations.value, [key]: state }
  }

  const S = () => projectScope.value
  const statusResource = computed(() => readResource(resourceKeys.status(S())))
  const plansResource = computed(() => readResource(resourceKeys.plans(S())))
  const decisionsResource = computed(() => readResource(resourceKeys.decisions(S())))
  const haltsResource = computed(() => readResource(resourceKeys.halts(S())))
  const systemResourcesResource = computed(() => readResource(resourceKeys.systemResources(S())))
  const systemProvidersResource = computed(() => readResource(resourceKeys.systemProviders(S())))
  const systemLaunchResource = computed(() => readResource(resourceKeys.systemLaunch(S())))
  const targetListResource = computed(() => readResource(resourceKeys.targetList(S())))
  const currentPlanResource = computed(() =>
    currentPlanId.value === null ? null : readResource(resourceKeys.plan(S(), currentPlanId.value)),
  )
  const currentDecisionResource = computed(() =>
    selectedDecisionId.value === null
      ? null
      : readResource(resourceKeys.decision(S(), selectedDecisionId.value)),
  )
  const currentTargetFileResource = computed(() =>
    selectedTargetPath.value === null
      ? null
      : readResource(resourceKeys.targetFile(S(), selectedTargetPath.value)),
  )

  const planResource = (id: string) => readResource(resourceKeys.plan(S(), id))
  const decisionResource = (id: string) => readResource(resourceKeys.decision(S(), id))
  const targetFileResource = (path: string) => readResource(resourceKeys.targetFile(S(), path))
  const resourceIsCurrent = (key: string) => readResource(key).phase === 'success'

  const storeValue = (key: string, value: unknown) => {
    if (value === null) writeResource(key, idleResource(key))
    else writeResource(key, { phase: 'success', key, current: { value, receivedAt: Date.now() } })
  }

  const status = computed<RuntimeStatus | null>({
    get: () => (visibleValue(statusResource.value) as RuntimeStatus | undefined) ?? null,
    set: (v) => storeValue(resourceKeys.status(S()), v),
  })
  const listMember = <T>(resource: () => ResourceState, key: () => string) =>
    computed<T[]>({
      get: () => (visibleValue(resource()) as T[] | undefined) ?? [],
      set: (v) => storeValue(key(), v),
    })
  const plans = listMember<PlanSummary>(() => plansResource.value, () => resourceKeys.plans(S()))
  const decisions = listMember<DecisionSummary>(
    () => decisionsResource.value,
    () => resourceKeys.decisions(S()),
  )
  const halts = listMember<HaltNotice>(() => haltsResource.value, () => resourceKeys.halts(S()))
  const currentPlan = computed<PlanDetail | null>({
    get: () => (visibleValue(currentPlanResource.value) as PlanDetail | undefined) ?? null,
    set: (v) => {
      currentPlanId.value = v?.plan_id ?? null
      if (v) storeValue(resourceKeys.plan(S(), v.plan_id), v)
    },
  })

  const lastError = computed(() => {
    let found: ResourceState | undefined
    for (const state of Object.values(resources.value)) if (state.phase === 'error') found = state
    return found?.phase === 'error' ? errorMessage(found.error) : ''
  })

  // ---- connection
  const setConnection = (state: ConnectionPhase, authMode: AuthMode, force = false) => {
    const now = connection.value
    if (!force && now.state === state && now.authMode === authMode) return
    connection.value = { state, authMode, transitionId: now.transitionId + 1, changedAt: Date.now() }
  }
  const confirmedAuthMode = (): AuthMode =>
    isLoopbackPage() ? 'loopback' : readToken() ? 'bearer' : 'transport'

  const statusConfirmed = () => {
    authRetryPending = false
    if (connection.value.state !== 'live') setConnection('polling', confirmedAuthMode())
  }
  const requireAuthentication = () => {
    authRetryPending = false
    if (isLoopbackPage()) return
    setConnection('auth-required', readToken() ? 'bearer' : 'unknown')
  }
  const markSseOpen = () => {
    const c = connection.value
    if (c.state !== 'auth-required' && c.authMode !== 'bearer') setConnection('live', c.authMode)
  }
  const markSseUnavailable = () => {
    const c = connection.value
    if (c.state !== 'auth-required' && c.state !== 'disconnected') setConnection('polling', c.authMode)
  }

  const connMode = computed<ConnMode>({
    get: () => {
      switch (connection.value.state) {
        case 'live':
          return 'sse'
        case 'polling':
          return 'poll'
        case 'disconnected':
          return 'closed'
        default:
          return 'connecting'
      }
    },
    set: (mode) => setConn(mode),
  })
  function setConn(mode: string) {
    const target: ConnectionPhase =
      mode === 'sse' ? 'live' : mode === 'poll' ? 'polling' : mode === 'closed' ? 'disconnected' : 'connecting'
    setConnection(target, connection.value.authMode)
  }
  const needsToken = computed(() => connection.value.state === 'auth-required')

  // ---- the read and action paths
  const scopeMark = () => ({ scope: projectScope.value, generation: scopeGeneration })
  const sameScope = (mark: { scope: string; generation: number }) =>
    mark.scope === projectScope.value && mark.generation === scopeGeneration

  async function loadResource<T>(key: string, operation: Operation, read: () => Promise<T>): Promise<T | undefined> {
    const mark = scopeMark()
    const id = nextId(resourceCounters, key)
    writeResource(key, beginLoad(readResource(key), id))
    const counts = () => {
      const state = readResource(key)
      return sameScope(mark) && state.phase === 'loading' && state.requestId === id
    }
    let value: T
    try {
      value = await read()
    } catch (thrown) {
      if (!counts()) return undefined
      const error = toApiError(thrown, operation)
      writeResource(key, failLoad(readResource(key), id, error))
      if (error.kind === 'auth-required') requireAuthentication()
      else if (operation === 'status') setConnection('disconnected', connection.value.authMode)
      return undefined
    }
    if (!counts()) return undefined
    writeResource(key, completeLoad(readResource(key), id, value, Date.now()))
    if (operation === 'status') statusConfirmed()
    return value
  }

  function postNotice(mark: { scope: string; generation: number }, key: string, operation: Operation, phase: MutationNotice['phase']) {
    if (!sameScope(mark)) return
    noticeCounter += 1
    mutationNotice.value = { scope: mark.scope, key, operation, phase, transitionId: noticeCounter }
  }

  async function runMutation<R>(
    key: string,
    operation: Operation,
    action: () => Promise<R>,
    followUp: (result: R) => Promise<unknown>,
  ): Promise<R | undefined> {
    if (mutationState(key).phase === 'pending') return undefined
    const mark = scopeMark()
    const id = nextId(mutationCounters, key)
    writeMutation(key, beginMutation(mutationState(key), id))
    postNotice(mark, key, operation, 'pending')
    const counts = () => {
      const state = mutationState(key)
      return sameScope(mark) && state.phase === 'pending' && state.requestId === id
    }
    let result: R
    try {
      result = await action()
    } catch (thrown) {
      if (!counts()) return undefined
      const pending = mutationState(key)
      const error = toApiError(thrown, operation)
      const previous = pending.phase === 'pending' ? pending.previousResult : undefined
      writeMutation(
        key,
        previous === undefined ? { phase: 'error', error } : { phase: 'error', error, previousResult: previous },
      )
      postNotice(mark, key, operation, 'error')
      if (error.kind === 'auth-required') requireAuthentication()
      return undefined
    }
    if (!counts()) return undefined
    writeMutation(key, { phase: 'success', result, completedAt: Date.now() })
    postNotice(mark, key, operation, 'success')
    await followUp(result)
    return result
  }

  // ---- reads
  const refreshStatus = () => loadResource(resourceKeys.status(S()), 'status', () => client.status())
  const refreshPlans = () => loadResource(resourceKeys.plans(S()), 'plans', () => client.plans())
  const refreshDecisions = (limit = 200) =>
    loadResource(resourceKeys.decisions(S()), 'decisions', () => client.decisions(limit))
  const refreshHalts = () => loadResource(resourceKeys.halts(S()), 'halts', () => client.halts())
  const refreshSystemResources = () =>
    loadResource(resourceKeys.systemResources(S()), 'system-resources', () => client.systemResources())
  const refreshSystemProviders = () =>
    loadResource(resourceKeys.systemProviders(S()), 'system-providers', () => client.systemProviders())
  const refreshSystemLaunch = () =>
    loadResource(resourceKeys.systemLaunch(S()), 'system-launch', () => client.systemLaunch())
  const refreshPlan = (id: string) => loadResource(resourceKeys.plan(S(), id), 'plan', () => client.plan(id))
  const loadPlan = (id: string) => {
    currentPlanId.value = id
    return refreshPlan(id)
  }
  const loadDecision = (id: string) => {
    selectedDecisionId.value = id
    return loadResource(resourceKeys.decision(S(), id), 'decision', () => client.decision(id))
  }
  const loadTargetList = () =>
    loadResource(resourceKeys.targetList(S()), 'target-list', () => client.targetFiles())

  const isListed = (path: string) => {
    const listing = targetListResource.value
    if (listing.phase !== 'success') return false
    const files = (listing.current.value as TargetListing).files
    return files.some((entry) => normalizeTargetPath(entry.path) === path)
  }
  const rejectUnlisted = (path: string, operation: 'target-file' | 'target-run') => {
    const key = resourceKeys.targetFile(S(), path)
    const id = nextId(resourceCounters, key)
    const error: ApiErrorRecord = classifyError(operation, 400, { detail: unlistedDetail })
    writeResource(key, failLoad(beginLoad(readResource(key), id), id, error))
  }
  const loadTargetFile = async (path: string) => {
    const normalized = normalizeTargetPath(path)
    selectedTargetPath.value = normalized
    if (!isListed(normalized)) {
      rejectUnlisted(normalized, 'target-file')
      return undefined
    }
    return loadResource(resourceKeys.targetFile(S(), normalized), 'target-file', () =>
      client.targetFile(normalized),
    )
  }

  const refreshAll = async () => {
    await Promise.allSettled([refreshStatus(), refreshPlans(), refreshHalts()])
  }

  // ---- actions
  const generateBlueprint = async (idea: string): Promise<GenerateResult | undefined> => {
    const trimmed = idea.trim()
    const key = mutationKeys.generate(S())
    if (!trimmed || mutationState(key).phase === 'pending') return undefined
    generationDraft.value = idea
    return runMutation(key, 'generate', () => client.generateBlueprint(trimmed), () => refreshPlans())
  }
  const pause = () =>
    runMutation(mutationKeys.orchestratorControl(S()), 'pause', () => client.pause(), () => refreshStatus())
  const shutdown = () =>
    runMutation(mutationKeys.orchestratorControl(S()), 'shutdown', () => client.shutdown(), () =>
      refreshStatus(),
    )
  const resume = (planId: string, input?: string) => {
    const key = mutationKeys.resume(S(), planId)
    if (mutationState(key).phase === 'pending') return Promise.resolve(undefined)
    if (!Object.hasOwn(resumeDrafts.value, planId)) resumeDrafts.value = { ...resumeDrafts.value, [planId]: input ?? '' }
    return runMutation(
      key,
      'resume',
      () => client.resume(planId, input),
      () => Promise.allSettled([refreshPlan(planId), refreshPlans(), refreshHalts(), refreshStatus()]),
    )
  }
  const runTarget = (path: string) => {
    const normalized = normalizeTargetPath(path)
    if (!isListed(normalized)) {
      rejectUnlisted(normalized, 'target-run')
      return Promise.resolve(undefined)
    }
    lastTargetRunPath.value = normalized
    return runMutation(
      mutationKeys.targetRun(S(), normalized),
      'target-run',
      () => client.targetRun(normalized),
      async () => {
        const keys = new Set([resourceKeys.targetList(S()), resourceKeys.targetFile(S(), normalized)])
        if (selectedTargetPath.value !== null) keys.add(resourceKeys.targetFile(S(), selectedTargetPath.value))
        for (const key of keys) invalidate(key)
      },
    )
  }
  function invalidate(key: string) {
    writeResource(key, idleResource(key))
  }
  const setResumeDraft = (planId: string, text: string) => {
    resumeDrafts.value = { ...resumeDrafts.value, [planId]: text }
  }
  const setPreferredName = (name: string) => {
    preferredName.value = name.trim()
    preferredNameResolved.value = true
  }
  const editPreferredName = () => {
    preferredNameResolved.value = false
  }

  const refreshForEvent = async (name: string) => {
    const reads: Promise<unknown>[] = []
    const withOpenPlan = () => {
      if (currentPlanId.value !== null) reads.push(loadPlan(currentPlanId.value))
    }
    if (name.startsWith('orchestrator.')) reads.push(refreshStatus())
    else if (name === 'plan.generated') reads.push(refreshPlans())
    else if (name === 'plan.picked' || name === 'phase.start' || name === 'plan.done') {
      reads.push(refreshStatus(), refreshPlans())
      withOpenPlan()
    } else if (name === 'phase.decision') {
      reads.push(refreshStatus(), refreshPlans())
      withOpenPlan()
      reads.push(refreshDecisions(200))
    } else if (name === 'phase.guardrail-trip' || name === 'plan.halted' || name === 'plan.resumed') {
      reads.push(refreshStatus(), refreshPlans())
      withOpenPlan()
      reads.push(refreshHalts())
    }
    await Promise.allSettled(reads)
  }

  const saveTokenAndRetry = async (token: string): Promise<boolean> => {
    const trimmed = token.trim()
    if (!trimmed || isLoopbackPage()) return false
    saveToken(trimmed)
    const mark = scopeMark()
    authRetryPending = true
    setConnection('connecting', 'bearer')
    await refreshStatus()
    if (!sameScope(mark)) return false
    while (statusResource.value.phase === 'loading') {
      await refreshStatus()
      if (!sameScope(mark)) return false
    }
    if (statusResource.value.phase !== 'success' || connection.value.state === 'auth-required') return false
    await Promise.allSettled([refreshPlans(), refreshHalts()])
    if (!sameScope(mark)) return false
    return !authRetryPending && connection.value.state === 'polling'
  }

  const resetProjectScope = (scope: string = newProjectScope()) => {
    scopeGeneration += 1
    projectScope.value = scope
    resources.value = {}
    mutations.value = {}
    resourceCounters = new Map()
    mutationCounters = new Map()
    mutationNotice.value = null
    focusPlanId.value = null
    currentPlanId.value = null
    selectedDecisionId.value = null
    selectedTargetPath.value = null
    lastTargetRunPath.value = null
    decisionDialogOpen.value = false
    preferredNameResolved.value = false
    authRetryPending = false
    decisionDialogTitle.value = ''
    decisionDialogError.value = ''
    generationDraft.value = ''
    preferredName.value = ''
    resumeDrafts.value = {}
    setConnection('connecting', initialAuthMode(), true)
  }

  const setRuntimePort = (next: RuntimeClient) => {
    client = next
  }

  return {
    projectScope,
    resources,
    mutations,
    mutationNotice,
    connection,
    focusPlanId,
    currentPlanId,
    selectedDecisionId,
    decisionDialogOpen,
    decisionDialogTitle,
    decisionDialogError,
    selectedTargetPath,
    lastTargetRunPath,
    generationDraft,
    resumeDrafts,
    preferredName,
    preferredNameResolved,
    statusResource,
    plansResource,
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
    connMode,
    needsToken,
    lastError,
    mutationState,
    planResource,
    decisionResource,
    targetFileResource,
    resourceIsCurrent,
    confirmedValue,
    currentValue: <T>(state: ResourceState<T>) => (state.phase === 'success' ? state.current.value : undefined),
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
    invalidate,
    setConn,
    setResumeDraft,
    setPreferredName,
    editPreferredName,
    markSseOpen,
    markSseUnavailable,
    refreshForEvent,
    requireAuthentication,
    saveTokenAndRetry,
    resetProjectScope,
    setRuntimePort,
  }
})

export type RuntimeStore = ReturnType<typeof useRuntimeStore>
