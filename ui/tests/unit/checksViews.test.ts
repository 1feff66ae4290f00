// The checks screens against a fake CI client whose answers each test releases.
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { ApiError } from '../../src/api/errors'
import { setCiCapability } from '../../src/ci/capability'
import type { CiAttempt, CiPreview } from '../../src/ci/records'
import ChecksAttemptView from '../../src/views/ChecksAttemptView.vue'
import ChecksEntryView from '../../src/views/ChecksEntryView.vue'
import ChecksHistoryView from '../../src/views/ChecksHistoryView.vue'
import ChecksPreviewView from '../../src/views/ChecksPreviewView.vue'
import { useRuntimeStore } from '../../src/stores/runtime'

const fake = vi.hoisted(() => ({
  inspect: vi.fn(),
  preview: vi.fn(),
  previewWithOptions: vi.fn(),
  start: vi.fn(),
  history: vi.fn(),
  attempt: vi.fn(),
  logs: vi.fn(),
  cancel: vi.fn(),
}))
vi.mock('../../src/ci/ciApi', async (actual) => ({ ...(await actual<object>()), ciApi: fake }))

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)))
  return { promise, resolve, reject }
}

const Blank = defineComponent({ render: () => h('p', 'elsewhere') })
async function open(path: string) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/ship', name: 'ship', component: Blank },
      { path: '/ship/checks', name: 'checks', component: ChecksEntryView },
      { path: '/ship/checks/projects/:projectId/pipelines/:pipelineId', name: 'checks-preview', component: ChecksPreviewView },
      { path: '/ship/checks/projects/:projectId/runs/:attemptId', name: 'checks-attempt', component: ChecksAttemptView },
      { path: '/ship/checks/projects/:projectId/history', name: 'checks-history', component: ChecksHistoryView },
    ],
  })
  await router.push(path)
  const pinia = createPinia()
  setActivePinia(pinia)
  const store = useRuntimeStore()
  const requireAuthentication = vi.spyOn(store, 'requireAuthentication')
  const wrapper = mount(RouterView, { global: { plugins: [router, pinia] }, attachTo: document.body })
  await flushPromises()
  return { wrapper, router, requireAuthentication }
}

const coverage = { scope: 'workflow', state: 'complete', uncoveredSourceRequirements: [] }
const pipeline = {
  pipelineId: 'ci',
  projectId: 'p',
  name: 'CI',
  source: { kind: 'actions', locations: [{ path: '.github/workflows/ci.yml' }], sourceDigest: 'src' },
  coverage,
  jobs: [
    {
      id: 'build',
      name: 'build',
      disposition: 'supported',
      needs: [],
      environment: { hostOs: 'linux', shell: 'bash', workingDirectory: '.' },
      resources: { cpuUnits: 1, memoryMiB: 512, exclusiveKeys: [] },
      steps: [{ id: 's1', name: 'Test', kind: 'run', command: 'npm test', location: { path: 'ci.yml', line: 9 } }],
    },
  ],
  findings: [],
}
const previewOf = (over: Partial<CiPreview> = {}): CiPreview => ({
  project: { projectId: 'p' },
  pipeline,
  state: 'ready',
  previewDigest: 'pd',
  snapshotScope: { commitSha: null, includesWorkingChanges: true, digest: 'g', includedPaths: [], excludedPaths: [] },
  budget: { maxJobs: 2, cpuUnits: 4, memoryMiB: 2048 },
  missingTrust: true,
  missingCredentialBindingIds: [],
  capability: { hostOs: 'linux', architecture: 'x64', findings: [] },
  ...over,
})
const attemptOf = (state: string, over: Partial<CiAttempt> = {}): CiAttempt => ({
  projectId: 'p',
  attemptId: 'a1',
  pipelineId: 'ci',
  state,
  cancellable: state === 'running',
  coverage,
  snapshot: { commitSha: null, includesWorkingChanges: true, digest: 'g' },
  createdAt: '2026-03-10T12:00:00Z',
  jobs: [{ jobAttemptId: 'j1', jobId: 'build', state, steps: [], artifacts: [], lastLogCursor: '0' }],
  pipeline,
  ...over,
})

const blockers = (wrapper: ReturnType<typeof mount>) =>
  wrapper.findAll('[data-testid="preview-blockers"] p').map((p) => p.text())

beforeEach(() => {
  for (const fn of Object.values(fake)) fn.mockReset()
  setCiCapability('')
})
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('pipeline preview', () => {
  it('lists trust and capability as blockers until they are given', async () => {
    fake.preview.mockResolvedValue(previewOf())
    const { wrapper } = await open('/ship/checks/projects/p/pipelines/ci')
    expect(blockers(wrapper)).toEqual([
      'Cannot run: Confirm this project can run native commands on this machine',
      'Cannot run: Enter the local CI capability',
    ])
    expect(wrapper.get('[data-testid="preview-review"]').attributes('disabled')).toBeDefined()
    await wrapper.get('[data-testid="preview-trust"]').setValue(true)
    expect(blockers(wrapper)).toEqual(['Cannot run: Enter the local CI capability'])
    await wrapper.get('[data-testid="ci-capability-field"]').setValue('cap')
    await wrapper.get('[data-testid="ci-capability-use"]').trigger('click')
    expect(blockers(wrapper)).toEqual([])
    expect(wrapper.get('[data-testid="preview-review"]').attributes('disabled')).toBeUndefined()
  })

  it('counts changed settings by their fingerprint and checks the budget fields', async () => {
    setCiCapability('cap')
    fake.preview.mockResolvedValue(previewOf({ missingTrust: false }))
    fake.previewWithOptions.mockResolvedValue(previewOf({ missingTrust: false }))
    const { wrapper } = await open('/ship/checks/projects/p/pipelines/ci')
    const changed = () => blockers(wrapper).includes('Cannot run: Settings changed; review a new preview')
    const reviewDisabled = () => wrapper.get('[data-testid="preview-review"]').attributes('disabled') !== undefined
    await wrapper.get('[data-testid="preview-package-manager"]').setValue('npm')
    expect(changed()).toBe(true)
    await wrapper.get('[data-testid="preview-package-manager"]').setValue('')
    expect(changed()).toBe(false)
    await wrapper.get('[data-testid="preview-budget-mode"]').setValue('override')
    expect(changed()).toBe(true)
    for (const [value, disabled] of [['64', false], ['65', true], ['0', true], ['1.5', true], ['', true], ['3', false]] as const) {
      await wrapper.get('[data-testid="preview-max-jobs"]').setValue(value)
      expect(reviewDisabled(), `max jobs ${value}`).toBe(disabled)
    }
    await wrapper.get('[data-testid="preview-package-manager"]').setValue('pnpm')
    await wrapper.get('[data-testid="preview-review"]').trigger('click')
    await flushPromises()
    expect(fake.previewWithOptions).toHaveBeenCalledWith('p', 'ci', {
      includeWorkingChanges: true,
      packageManager: 'pnpm',
      budget: { cpuUnits: 4, maxJobs: 3, memoryMiB: 2048 },
    })
    expect(changed()).toBe(false)
    expect((wrapper.get('[data-testid="preview-package-manager"]').element as HTMLSelectElement).value).toBe('pnpm')
    await wrapper.get('[data-testid="preview-budget-mode"]').setValue('automatic')
    expect(changed()).toBe(true)
  })

  it('starts with retryOf and marks the preview stale on 409', async () => {
    setCiCapability('cap')
    fake.preview.mockResolvedValue(previewOf({ missingTrust: false }))
    fake.start.mockRejectedValue(new ApiError(409, 'POST /ci/runs → 409: preview is stale'))
    const { wrapper } = await open('/ship/checks/projects/p/pipelines/ci?retryOf=a0')
    await wrapper.get('[data-testid="preview-start"]').trigger('click')
    await flushPromises()
    const first = fake.start.mock.calls[0]![0]
    expect(first).toMatchObject({ projectId: 'p', pipelineId: 'ci', previewDigest: 'pd', sourceDigest: 'src', retryOfAttemptId: 'a0', trustProject: true })
    expect(wrapper.get('[data-testid="preview-start-error"]').text()).toBe(
      'POST /ci/runs → 409: preview is stale. Refresh and review the preview before retrying if the source changed.',
    )
    expect(blockers(wrapper)).toEqual(['Cannot run: Preview is stale'])
    expect(wrapper.get('[data-testid="preview-start"]').attributes('disabled')).toBeDefined()
  })

  it('gives a new key when only retryOf changes, and drops a review overtaken by a refresh', async () => {
    setCiCapability('cap')
    fake.preview.mockResolvedValue(previewOf({ missingTrust: false }))
    fake.start.mockRejectedValue(new ApiError(500, 'POST /ci/runs → 500'))
    const { wrapper, router } = await open('/ship/checks/projects/p/pipelines/ci?retryOf=a0')
    await wrapper.get('[data-testid="preview-start"]').trigger('click')
    await flushPromises()
    await router.push('/ship/checks/projects/p/pipelines/ci?retryOf=a1')
    await flushPromises()
    expect(fake.preview).toHaveBeenCalledTimes(1)
    await wrapper.get('[data-testid="preview-start"]').trigger('click')
    await flushPromises()
    const [first, second] = fake.start.mock.calls.map((c) => c[0])
    expect(second.retryOfAttemptId).toBe('a1')
    expect(second.idempotencyKey).not.toBe(first.idempotencyKey)

    const review = deferred<CiPreview>()
    fake.previewWithOptions.mockReturnValue(review.promise)
    await wrapper.get('[data-testid="preview-package-manager"]').setValue('npm')
    await wrapper.get('[data-testid="preview-review"]').trigger('click')
    fake.preview.mockResolvedValue(previewOf({ missingTrust: false, previewDigest: 'fresh' }))
    await wrapper.get('[data-testid="preview-refresh"]').trigger('click')
    await flushPromises()
    review.resolve(previewOf({ missingTrust: false, previewDigest: 'reviewed' }))
    await flushPromises()
    expect(wrapper.get('[data-testid="preview-summary"]').text()).toContain('preview fresh')
  })

  it('refuses a preview of another project', async () => {
    fake.preview.mockResolvedValue(previewOf({ project: { projectId: 'other' } }))
    const { wrapper } = await open('/ship/checks/projects/p/pipelines/ci')
    expect(wrapper.get('[data-testid="preview-error"]').text()).toContain('Preview unavailable: Preview does not belong to this project')
  })
})

describe('attempt screen', () => {
  const announcement = (wrapper: ReturnType<typeof mount>) => wrapper.get('[data-testid="attempt-announcement"]').text()

  it('announces a finished state, a lost connection and its return', async () => {
    vi.useFakeTimers()
    fake.attempt.mockResolvedValueOnce(attemptOf('running'))
    const { wrapper } = await open('/ship/checks/projects/p/runs/a1')
    expect(announcement(wrapper)).toBe('')
    fake.attempt.mockResolvedValueOnce(attemptOf('running'))
    await vi.advanceTimersByTimeAsync(2500)
    expect(announcement(wrapper)).toBe('')
    fake.attempt.mockRejectedValueOnce(new TypeError('Failed to fetch'))
    await vi.advanceTimersByTimeAsync(2500)
    expect(wrapper.get('[data-testid="attempt-connection"]').text()).toMatch(/^Connection: Disconnected · stale as of /)
    expect(announcement(wrapper)).toMatch(/^Disconnected\. Last known state at .+\.$/)
    expect(wrapper.get('[data-testid="attempt-cancel"]').attributes('disabled')).toBeDefined()
    fake.attempt.mockResolvedValueOnce(attemptOf('running'))
    await vi.advanceTimersByTimeAsync(2500)
    expect(announcement(wrapper)).toBe('Connection restored. Attempt state refreshed.')
    fake.attempt.mockResolvedValueOnce(attemptOf('passed'))
    await vi.advanceTimersByTimeAsync(2500)
    expect(announcement(wrapper)).toBe('Attempt passed.')
    expect(wrapper.get('[data-testid="attempt-summary"]').text()).toContain('Execution: Local checks passed')
    wrapper.unmount()
  })

  it('polls one read at a time with one to follow, so a slow answer is still applied; Refresh replaces it', async () => {
    vi.useFakeTimers()
    const slow = deferred<CiAttempt>()
    const next = deferred<CiAttempt>()
    fake.attempt.mockReturnValueOnce(slow.promise).mockReturnValueOnce(next.promise)
    const { wrapper } = await open('/ship/checks/projects/p/runs/a1')
    await vi.advanceTimersByTimeAsync(7500)
    expect(fake.attempt).toHaveBeenCalledTimes(1)
    slow.resolve(attemptOf('running'))
    await flushPromises()
    expect(wrapper.get('[data-testid="attempt-summary"]').text()).toContain('Local checks running')
    // The three ticks during the slow read marked exactly one more.
    expect(fake.attempt).toHaveBeenCalledTimes(2)
    fake.attempt.mockResolvedValueOnce(attemptOf('passed'))
    await wrapper.get('[data-testid="attempt-refresh"]').trigger('click')
    await flushPromises()
    expect(fake.attempt).toHaveBeenCalledTimes(3)
    expect(wrapper.get('[data-testid="attempt-summary"]').text()).toContain('Local checks passed')
    // The replaced read's answer comes too late to count.
    next.resolve(attemptOf('running'))
    await flushPromises()
    expect(wrapper.get('[data-testid="attempt-summary"]').text()).toContain('Local checks passed')
    wrapper.unmount()
  })

  it('follows new output by itself and starts over on a job switch', async () => {
    vi.useFakeTimers()
    const twoJobs = (cursor: string) =>
      attemptOf('running', {
        jobs: [
          { jobAttemptId: 'j1', jobId: 'build', state: 'running', steps: [], artifacts: [], lastLogCursor: cursor },
          { jobAttemptId: 'j2', jobId: 'build', state: 'queued', steps: [], artifacts: [], lastLogCursor: '0' },
        ],
      })
    fake.attempt.mockResolvedValue(twoJobs('2'))
    fake.logs.mockImplementation(async (_p, _a, _j, cursor: string | null) => {
      const at = Number(cursor ?? 0)
      return { entries: [{ stream: 'stdout', text: `from ${at}` }], hasMore: false, nextCursor: String(at + 2) }
    })
    const { wrapper } = await open('/ship/checks/projects/p/runs/a1')
    const cursorLine = () => wrapper.get('[data-testid="attempt-log-cursor"]').text()
    const disabled = (id: string) => wrapper.get(`[data-testid="${id}"]`).attributes('disabled') !== undefined
    await wrapper.get('[data-testid="attempt-tab-logs"]').trigger('click')
    await flushPromises()
    expect(cursorLine()).toBe('Cursor start → 2')
    expect(disabled('attempt-log-newer')).toBe(true)
    await wrapper.get('[data-testid="attempt-log-follow"]').setValue(true)
    fake.attempt.mockResolvedValue(twoJobs('4'))
    await vi.advanceTimersByTimeAsync(2500)
    expect(cursorLine()).toBe('Cursor 2 → 4')
    expect(disabled('attempt-log-earlier')).toBe(false)

    await wrapper.findAll('[data-testid="attempt-job"]')[1]!.trigger('click')
    await flushPromises()
    expect(fake.logs).toHaveBeenLastCalledWith('p', 'a1', 'j2', null)
    expect(cursorLine()).toBe('Cursor start → 2')
    expect(disabled('attempt-log-earlier')).toBe(true)
    expect((wrapper.get('[data-testid="attempt-log-follow"]').element as HTMLInputElement).checked).toBe(false)
    wrapper.unmount()
  })

  it('keeps what it shows while the next read is out: no loading line, the failure stays', async () => {
    vi.useFakeTimers()
    fake.attempt.mockRejectedValueOnce(new TypeError('Failed to fetch'))
    const { wrapper } = await open('/ship/checks/projects/p/runs/a1')
    const shown = () => ({
      loading: wrapper.text().includes('Loading attempt…'),
      unavailable: wrapper.find('[data-testid="attempt-unavailable"]').exists(),
      summary: wrapper.find('[data-testid="attempt-summary"]').exists(),
    })
    expect(shown()).toEqual({ loading: false, unavailable: true, summary: false })
    const retry = deferred<CiAttempt>()
    fake.attempt.mockReturnValueOnce(retry.promise)
    await vi.advanceTimersByTimeAsync(2500)
    expect(fake.attempt).toHaveBeenCalledTimes(2)
    expect(shown()).toEqual({ loading: false, unavailable: true, summary: false })
    retry.resolve(attemptOf('running'))
    await flushPromises()
    expect(shown()).toEqual({ loading: false, unavailable: false, summary: true })
    const poll = deferred<CiAttempt>()
    fake.attempt.mockReturnValueOnce(poll.promise)
    await vi.advanceTimersByTimeAsync(2500)
    expect(fake.attempt).toHaveBeenCalledTimes(3)
    expect(shown()).toEqual({ loading: false, unavailable: false, summary: true })
    poll.resolve(attemptOf('running'))
    await flushPromises()
    wrapper.unmount()
  })

  it('does not show an attempt of another project', async () => {
    fake.attempt.mockResolvedValue(attemptOf('running', { attemptId: 'other' }))
    const { wrapper } = await open('/ship/checks/projects/p/runs/a1')
    expect(wrapper.get('[data-testid="attempt-unavailable"]').text()).toContain(
      'Attempt unavailable: Attempt does not belong to this project',
    )
    wrapper.unmount()
  })
})

describe('discovery and history', () => {
  it('shows only the newest discovery load, even when an older history read fails last', async () => {
    const oldHistory = deferred<CiAttempt[]>()
    const inspection = (name: string) => ({
      project: { projectId: 'p', displayName: name, root: '/x', unresolvedChoices: [] },
      pipelines: [],
    })
    fake.inspect.mockResolvedValueOnce(inspection('first')).mockResolvedValueOnce(inspection('second'))
    fake.history.mockReturnValueOnce(oldHistory.promise).mockResolvedValueOnce([])
    const { wrapper } = await open('/ship/checks')
    await wrapper.get('[data-testid="checks-refresh"]').trigger('click')
    await flushPromises()
    oldHistory.reject(new ApiError(500, 'GET /ci/runs?projectId=p → 500'))
    await flushPromises()
    expect(wrapper.get('[data-testid="checks-project"]').text()).toContain('second')
    expect(wrapper.find('[data-testid="checks-history-error"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="checks-no-attempts"]').text()).toBe('No local attempts yet.')
  })

  it('shows a refused discovery and asks for authentication on 401', async () => {
    fake.inspect.mockRejectedValue(new ApiError(401, 'GET /ci/inspect → 401'))
    const { wrapper, requireAuthentication } = await open('/ship/checks')
    expect(wrapper.get('[data-testid="checks-discovery-error"]').text()).toContain(
      'Project checks are unavailable: GET /ci/inspect → 401',
    )
    expect(requireAuthentication).toHaveBeenCalled()
  })

  it('refuses a history holding another project', async () => {
    fake.history.mockResolvedValue([attemptOf('passed'), attemptOf('passed', { projectId: 'other' })])
    const { wrapper } = await open('/ship/checks/projects/p/history')
    expect(wrapper.get('[data-testid="history-error"]').text()).toContain('History unavailable: History does not belong to this project')
  })
})
