import { describe, expect, it, vi } from 'vitest'
import { createLiveUpdates, liveEventNames, type LiveEventSource } from '../../src/composables/useLiveUpdates'
import type { OpenStream } from '../../src/composables/eventStream'
import type { PollingOptions } from '../../src/composables/usePolling'
import type { Refetch } from '../../src/stores/eventRouting'
import type { ConnectionState } from '../../src/stores/runtime'

class FakeSource implements LiveEventSource {
  onopen: ((e: Event) => void) | null = null
  onerror: ((e: Event) => void) | null = null
  onmessage: ((e: MessageEvent) => void) | null = null
  listeners = new Map<string, (e: Event) => void>()
  closed = 0
  constructor(readonly url: string) {}
  addEventListener(name: string, fn: (e: Event) => void) {
    this.listeners.set(name, fn)
  }
  close() {
    this.closed += 1
  }
  emit(name: string) {
    this.listeners.get(name)?.(new Event(name))
  }
}

function setup(connection: Partial<ConnectionState> = {}, shown: readonly Refetch[] = [], openStream?: OpenStream) {
  const conn: ConnectionState = { state: 'polling', authMode: 'loopback', transitionId: 0, changedAt: 0, ...connection }
  const store = {
    connection: conn,
    refreshAll: vi.fn(async () => {}),
    refreshForEvent: vi.fn(async (_name: string) => {}),
    refetchAll: vi.fn(async (_reads: readonly Refetch[]) => {}),
    catchUp: vi.fn(async () => {}),
    markSseOpen: vi.fn(),
    markSseUnavailable: vi.fn(),
  }
  const sources: FakeSource[] = []
  const timers: { fn: () => unknown; ms: number; tickOnStart?: boolean; started: number; stopped: number }[] = []
  const hooks = {
    createEventSource: (url: string) => {
      const s = new FakeSource(url)
      sources.push(s)
      return s
    },
    createPolling: (fn: () => unknown, ms: number, options?: PollingOptions) => {
      const t = { fn, ms, tickOnStart: options?.tickOnStart, started: 0, stopped: 0 }
      timers.push(t)
      return { start: () => void (t.started += 1), stop: () => void (t.stopped += 1) }
    },
    shownReads: () => shown,
    openStream,
  }
  const live = createLiveUpdates(store, hooks)
  return { store, sources, timers, live }
}

describe('createLiveUpdates', () => {
  it('polls once however often start runs, refreshes first, then opens /events once', async () => {
    const { store, sources, timers, live } = setup()
    await Promise.all([live.start(), live.start(), live.start()])
    expect(timers).toHaveLength(1)
    expect(timers[0]).toMatchObject({ ms: 5000, tickOnStart: false, started: 1 })
    expect(store.refreshAll).toHaveBeenCalledTimes(1)
    expect(sources.map((s) => s.url)).toEqual(['/events'])
    timers[0]!.fn()
    await Promise.resolve()
    expect(store.refreshAll).toHaveBeenCalledTimes(2)
    expect(sources).toHaveLength(1)
  })

  it('routes open, unnamed messages and the named events', async () => {
    const { store, sources, live } = setup()
    await live.start()
    const s = sources[0]!
    s.onopen?.(new Event('open'))
    expect(store.markSseOpen).toHaveBeenCalledTimes(1)
    s.onmessage?.(new MessageEvent('message'))
    expect(store.refreshAll).toHaveBeenCalledTimes(2)
    expect([...s.listeners.keys()]).toEqual([...liveEventNames])
    s.emit('phase.decision')
    expect(store.refreshForEvent).toHaveBeenCalledWith('phase.decision')
  })

  // Events sent before the stream reached the page are not sent again.
  it('catches up each time the stream opens, and polls while the holder is silent', async () => {
    const silentOnce: { handlers?: Parameters<OpenStream>[0] } = {}
    const { store, live } = setup({}, ['decisions'], (handlers) => {
      silentOnce.handlers = handlers
      return { close() {} }
    })
    await live.start()
    expect(store.catchUp).not.toHaveBeenCalled()
    silentOnce.handlers!.open()
    expect(store.markSseOpen).toHaveBeenCalledTimes(1)
    expect(store.catchUp).toHaveBeenCalledTimes(1)
    silentOnce.handlers!.silent()
    expect(store.markSseUnavailable).toHaveBeenCalledTimes(1)
    // Polling from now: the screen's own reads too, without waiting for the next period.
    expect(store.refetchAll).toHaveBeenLastCalledWith(['decisions'])
    silentOnce.handlers!.open()
    expect(store.catchUp).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['bearer mode', { authMode: 'bearer' as const }],
    ['authentication required', { state: 'auth-required' as const, authMode: 'unknown' as const }],
  ])('opens no stream in %s', async (_name, connection) => {
    const { sources, timers, live } = setup(connection)
    await live.start()
    expect(sources).toHaveLength(0)
    expect(timers[0]!.started).toBe(1)
  })

  it('opens the stream for a transport connection', async () => {
    const { sources, live } = setup({ authMode: 'transport' })
    await live.start()
    expect(sources).toHaveLength(1)
  })

  it('closes the stream once at its first error, ignores it afterwards and never reopens it', async () => {
    const { store, sources, timers, live } = setup()
    await live.start()
    const s = sources[0]!
    s.onerror?.(new Event('error'))
    s.onerror?.(new Event('error'))
    s.onopen?.(new Event('open'))
    s.emit('plan.done')
    expect(s.closed).toBe(1)
    expect(store.markSseUnavailable).toHaveBeenCalledTimes(1)
    expect(store.markSseOpen).not.toHaveBeenCalled()
    expect(store.refreshForEvent).not.toHaveBeenCalled()
    timers[0]!.fn()
    await live.refresh()
    expect(sources).toHaveLength(1)
    await live.reconnect()
    expect(sources).toHaveLength(2)
  })

  it('closes the stream when a refresh ends in auth-required', async () => {
    const { store, sources, live } = setup()
    await live.start()
    store.refreshAll.mockImplementation(async () => {
      store.connection = { ...store.connection, state: 'auth-required' }
    })
    await live.refresh()
    expect(sources[0]!.closed).toBe(1)
  })

  it('reports a source that cannot be created as unavailable', async () => {
    const { store, live } = setup()
    const failing = createLiveUpdates(store, {
      createEventSource: () => {
        throw new Error('no EventSource')
      },
      createPolling: () => ({ start() {}, stop() {} }),
    })
    await failing.start()
    expect(store.markSseUnavailable).toHaveBeenCalledTimes(1)
    live.stop()
  })

  it('stop ends the polling and closes the stream; a later start begins afresh', async () => {
    const { sources, timers, live } = setup()
    await live.start()
    live.stop()
    expect(timers[0]!.stopped).toBe(1)
    expect(sources[0]!.closed).toBe(1)
    await live.start()
    expect(timers[0]!.started).toBe(2)
    expect(sources).toHaveLength(2)
  })

  // Without the stream nothing else says the plan moved: the screen's reads follow the refresh.
  it.each<[ConnectionState['state'], readonly Refetch[]]>([
    ['polling', ['openPlan']],
    ['disconnected', ['openPlan']],
    ['live', []],
    ['connecting', []],
    ['auth-required', []],
  ])('a refresh while %s also re-reads %j of the screen', async (state, reads) => {
    const { store, live } = setup({ state }, ['openPlan'])
    await live.refresh()
    expect(store.refreshAll).toHaveBeenCalledTimes(1)
    expect(store.refetchAll).toHaveBeenCalledWith(reads)
  })
})
