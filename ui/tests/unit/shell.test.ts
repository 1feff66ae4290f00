import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import ProvenanceLabel from '../../src/components/ProvenanceLabel.vue'
import ResourceStateNotice from '../../src/components/ResourceStateNotice.vue'
import { useAnnouncer } from '../../src/composables/useAnnouncer'
import { formatRelativeTime, useRelativeTime } from '../../src/composables/useRelativeTime'
import { useToasts } from '../../src/composables/useToasts'
import { documentTitle, onboardingGuard, routes } from '../../src/router/routes'
import type { ResourceState } from '../../src/stores/resourceState'
import { usePolling } from '../../src/composables/usePolling'
import { setPageHidden } from './fakeVisibility'

describe('onboarding guard', () => {
  beforeEach(() => localStorage.clear())
  it.each([
    [null, 'board', { name: 'welcome' }],
    [null, 'welcome', true],
    [null, 'dashboard', { name: 'welcome' }],
    ['false', 'team', { name: 'welcome' }],
    ['TRUE', 'team', { name: 'welcome' }],
    ['true', 'team', true],
    ['true', 'welcome', true],
  ])('flag %j, route %s → %j', (flag, name, expected) => {
    if (flag !== null) localStorage.setItem('corvane.onboarded', flag)
    expect(onboardingGuard({ name })).toEqual(expected)
  })

  it('titles pages and registers every route', () => {
    expect(documentTitle('Room')).toBe('Room · Corvane')
    expect(documentTitle(undefined)).toBe('Corvane')
    expect(documentTitle('Corvane')).toBe('Corvane')
    expect(routes.map((r) => r.name).filter(Boolean)).toEqual([
      'dashboard', 'welcome', 'team', 'board', 'plan', 'log', 'preview', 'settings', 'ship',
      'checks', 'checks-preview', 'checks-attempt', 'checks-history', 'roadmap',
    ])
  })
})

describe('formatRelativeTime', () => {
  const now = Date.parse('2026-03-10T12:00:00Z')
  it.each([
    [undefined, ''],
    ['not a date', ''],
    [now + 4_000, 'just now'],
    [now - 4_999, 'just now'],
    [now - 12_000, '12s ago'],
    [now - 59_600, '60s ago'],
    [now + 30_000, 'in 30s'],
    [now - 5 * 60_000, '5m ago'],
    [now - 90 * 60_000, '2h ago'],
    [now - 3 * 86_400_000, '3d ago'],
    [new Date(now - 2 * 3_600_000).toISOString(), '2h ago'],
  ])('%j → %j', (stamp, text) => {
    expect(formatRelativeTime(stamp, now)).toBe(text)
  })
  it('shows a date alone after seven days', () => {
    const stamp = now - 8 * 86_400_000
    expect(formatRelativeTime(stamp, now)).toBe(new Date(stamp).toLocaleDateString())
  })

  it('follows a changed timestamp and ticks on its period', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(now)
    const stamp = ref<number>(now - 10_000)
    const Probe = defineComponent({
      setup() {
        const text = useRelativeTime(stamp, 1000)
        return () => h('span', text.value)
      },
    })
    const w = mount(Probe)
    expect(w.text()).toBe('10s ago')
    stamp.value = now - 120_000
    await nextTick()
    expect(w.text()).toBe('2m ago')
    vi.advanceTimersByTime(60_000)
    await nextTick()
    expect(w.text()).toBe('3m ago')
    w.unmount()
    expect(vi.getTimerCount()).toBe(0)
    vi.useRealTimers()
  })
})

describe('timers of a hidden page', () => {
  const now = Date.parse('2026-03-10T12:00:00Z')
  afterEach(() => {
    setPageHidden(false)
    vi.useRealTimers()
  })

  it('stop relative times and polls while hidden, and catch up at once when shown', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(now)
    const read = vi.fn(async () => {})
    const Probe = defineComponent({
      setup() {
        usePolling(read, 3_000)
        const text = useRelativeTime(now - 10_000, 30_000)
        return () => h('span', text.value)
      },
    })
    const w = mount(Probe)
    expect(read).toHaveBeenCalledTimes(1)
    setPageHidden(true)
    expect(vi.getTimerCount()).toBe(0)
    vi.advanceTimersByTime(120_000)
    await nextTick()
    expect(read).toHaveBeenCalledTimes(1)
    expect(w.text()).toBe('10s ago')
    setPageHidden(false)
    await nextTick()
    expect(read).toHaveBeenCalledTimes(2)
    expect(w.text()).toBe('2m ago')
    vi.advanceTimersByTime(3_000)
    expect(read).toHaveBeenCalledTimes(3)
    w.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('toasts', () => {
  afterEach(() => {
    const { toasts, dismiss } = useToasts()
    for (const t of [...toasts.value]) dismiss(t.id)
    vi.useRealTimers()
  })
  it('shows the same kind and text once, different kinds apart, and expires', () => {
    vi.useFakeTimers()
    const { toasts, notify, notifyVisual } = useToasts()
    notify('info', 'Saved')
    notify('info', 'Saved')
    notify('warn', 'Saved')
    notifyVisual('error', 'Quiet', 0)
    expect(toasts.value.map((t) => [t.kind, t.text, t.live])).toEqual([
      ['info', 'Saved', true],
      ['warn', 'Saved', true],
      ['error', 'Quiet', false],
    ])
    const ids = toasts.value.map((t) => t.id)
    expect(ids[1]! - ids[0]!).toBe(1)
    vi.advanceTimersByTime(4000)
    expect(toasts.value.map((t) => t.text)).toEqual(['Quiet'])
    notify('info', 'Saved')
    expect(toasts.value).toHaveLength(2)
  })
})

describe('announcer', () => {
  it('announces a repeated text once, again after a reset, and only the newest of a burst', async () => {
    const { message, announce, resetAnnouncements } = useAnnouncer()
    resetAnnouncements()
    announce('Live updates are open.')
    expect(message.value).toBe('')
    await Promise.resolve()
    expect(message.value).toBe('Live updates are open.')
    announce('Live updates are open.')
    expect(message.value).toBe('Live updates are open.')
    resetAnnouncements()
    expect(message.value).toBe('')
    announce('Live updates are open.')
    announce('')
    announce('Runtime could not be reached.')
    await Promise.resolve()
    expect(message.value).toBe('Runtime could not be reached.')
  })
})

describe('ResourceStateNotice', () => {
  const key = 'document:x:plans'
  const at = Date.parse('2026-03-10T09:15:30Z')
  const time = new Date(at).toLocaleTimeString()
  const last = { value: [], receivedAt: at }
  const network = { kind: 'network', operation: 'plans', retryable: true } as const
  it.each<[string, ResourceState, string, string]>([
    ['idle', { phase: 'idle', key }, 'resource-idle', 'plans not requested yet.'],
    ['loading', { phase: 'loading', key, requestId: 1 }, 'resource-loading', 'Loading plans…'],
    ['routine re-read', { phase: 'loading', key, requestId: 2, lastSuccess: last }, 'resource-confirmed', `runtime · /plansconfirmed ${time}`],
    // A routine re-read after a failure keeps the failure named, with Retry, until a read succeeds.
    ['re-read after a failure', { phase: 'loading', key, requestId: 3, lastSuccess: last, lastFailure: network }, 'resource-stale', `stale · plans last confirmed ${time} · The runtime could not be reached.Retry`],
    ['re-read after a failure, nothing confirmed', { phase: 'loading', key, requestId: 3, lastFailure: network }, 'resource-error', 'plans: The runtime could not be reached.Retry'],
    // A read the user asked for says it is under way.
    ['Retry after a failure', { phase: 'loading', key, requestId: 3, lastSuccess: last, lastFailure: network, asked: true }, 'resource-refreshing', `Refreshing plans · last confirmed ${time}`],
    ['Refresh of a confirmed value', { phase: 'loading', key, requestId: 3, lastSuccess: last, asked: true }, 'resource-refreshing', `Refreshing plans · last confirmed ${time}`],
    ['Retry with nothing confirmed', { phase: 'loading', key, requestId: 3, lastFailure: network, asked: true }, 'resource-loading', 'Loading plans…'],
    ['error', { phase: 'error', key, error: network }, 'resource-error', 'plans: The runtime could not be reached.Retry'],
    ['stale', { phase: 'error', key, error: network, lastSuccess: last }, 'resource-stale', `stale · plans last confirmed ${time} · The runtime could not be reached.Retry`],
    ['success', { phase: 'success', key, current: last }, 'resource-confirmed', `runtime · /plansconfirmed ${time}`],
  ])('%s', async (_name, state, cls, text) => {
    const w = mount(ResourceStateNotice, { props: { state, label: 'plans', source: '/plans' } })
    const group = w.get('[role="group"]')
    expect(group.attributes('aria-label')).toBe('plans state')
    expect(group.attributes('data-phase')).toBe(state.phase)
    expect(w.find(`.${cls}`).exists()).toBe(true)
    expect(w.text().replace(/\s+/g, ' ')).toBe(text.replace(/\s+/g, ' '))
    const retry = w.find('button')
    if (retry.exists()) {
      await retry.trigger('click')
      expect(w.emitted('retry')).toHaveLength(1)
    }
  })

  it.each([
    [{ kind: 'runtime', source: ['/plans', '/halts'] }, 'runtime · /plans + /halts'],
    [{ kind: 'unavailable', reason: 'no target' }, 'unavailable · no target'],
    [{ kind: 'sample', label: 'sample data' }, 'sample data'],
  ])('ProvenanceLabel %j', (provenance, text) => {
    const w = mount(ProvenanceLabel, { props: { provenance } })
    expect(w.text()).toBe(text)
    expect(w.classes()).toEqual(['provenance-label', `provenance-${provenance.kind}`])
    expect(w.attributes('data-provenance')).toBe(provenance.kind)
  })
})
