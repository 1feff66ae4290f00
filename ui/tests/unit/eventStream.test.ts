import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  sharedStream,
  type LiveEventSource,
  type StreamHandlers,
  type TabChannel,
  type SharedStreamTimers,
  type TabLocks,
} from '../../src/composables/eventStream'
import { browserStream, ownStream } from '../../src/composables/eventStream'

class FakeSource implements LiveEventSource {
  onopen: ((e: Event) => void) | null = null
  onerror: ((e: Event) => void) | null = null
  onmessage: ((e: MessageEvent) => void) | null = null
  listeners = new Map<string, (e: Event) => void>()
  closed = false
  addEventListener(name: string, fn: (e: Event) => void) {
    this.listeners.set(name, fn)
  }
  close() {
    this.closed = true
  }
}

/** A clock the test moves, and the repeating timers that follow it. */
function fakeTime() {
  let now = 0
  const timers: { tick: () => unknown; period: number; next: number | null }[] = []
  const timerHooks: SharedStreamTimers = {
    now: () => now,
    createPolling: (tick, period) => {
      const timer = { tick, period, next: null as number | null }
      timers.push(timer)
      return { start: () => void (timer.next ??= now + period), stop: () => void (timer.next = null) }
    },
    newHolderId: (() => {
      let n = 0
      return () => `holder-${++n}`
    })(),
  }
  /** Moves the clock on in steps of 100 ms, running each timer that falls due (and what it posts). */
  const advance = async (ms: number, paused: Set<number> = new Set()) => {
    for (const end = now + ms; now < end; ) {
      now += 100
      timers.forEach((timer, index) => {
        if (timer.next === null || timer.next > now) return
        timer.next = now + timer.period
        if (!paused.has(index)) timer.tick()
      })
      await settle()
    }
  }
  return { timerHooks, advance, timers }
}

/** Tabs of one origin: one lock queue and one channel bus, delivered asynchronously. */
function origin() {
  const time = fakeTime()
  // Tabs whose script does not run: they neither hear the channel nor run their timers.
  const frozen = new Set<TabChannel>()
  const sources: FakeSource[] = []
  const queue: { held: () => Promise<void>; signal: AbortSignal }[] = []
  let holding = false
  const grant = () => {
    if (holding) return
    const next = queue.find((w) => !w.signal.aborted)
    if (!next) return
    queue.splice(queue.indexOf(next), 1)
    holding = true
    void next.held().then(() => {
      holding = false
      queueMicrotask(grant)
    })
  }
  const locks: TabLocks = {
    request(_name, { signal }, held) {
      queue.push({ held, signal })
      queueMicrotask(grant)
      return new Promise(() => {})
    },
  }
  const channels = new Set<TabChannel>()
  const createChannel = (): TabChannel => {
    const channel: TabChannel = {
      onmessage: null,
      postMessage(message) {
        if (frozen.has(channel)) return
        for (const other of channels)
          if (other !== channel && !frozen.has(other))
            queueMicrotask(() => other.onmessage?.(new MessageEvent('message', { data: message })))
      },
      close: () => void channels.delete(channel),
    }
    channels.add(channel)
    return channel
  }
  const open = sharedStream(
    ownStream(() => {
      const s = new FakeSource()
      sources.push(s)
      return s
    }),
    locks,
    createChannel,
    time.timerHooks,
  )
  const tabs: { channel: TabChannel; timers: number[] }[] = []
  const tab = () => {
    const handlers: { [K in keyof StreamHandlers]: ReturnType<typeof vi.fn> } = {
      open: vi.fn(),
      unavailable: vi.fn(),
      silent: vi.fn(),
      message: vi.fn(),
      event: vi.fn(),
    }
    const before = time.timers.length
    const lease = open(handlers as unknown as StreamHandlers)
    const own = { channel: [...channels].at(-1)!, timers: [before, before + 1] }
    tabs.push(own)
    const freeze = (isFrozen: boolean) => (isFrozen ? frozen.add(own.channel) : frozen.delete(own.channel))
    const hide = (isHidden: boolean) => (isHidden ? hidden.add(own.channel) : hidden.delete(own.channel))
    return { handlers, lease, freeze, hide }
  }
  // Hidden tabs run no timers but still hear the channel.
  const hidden = new Set<TabChannel>()
  /** Moves time on; the timers of a frozen or hidden tab do not run. */
  const advance = (ms: number) =>
    time.advance(ms, new Set(tabs.filter((t) => frozen.has(t.channel) || hidden.has(t.channel)).flatMap((t) => t.timers)))
  return { sources, tab, advance }
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
}

describe('one event stream for every tab of a runtime', () => {
  it('opens one stream for eight tabs and brings its events to all of them', async () => {
    const { sources, tab } = origin()
    const tabs = Array.from({ length: 8 }, tab)
    await settle()
    expect(sources).toHaveLength(1)
    const stream = sources[0]!
    stream.onopen?.(new Event('open'))
    stream.listeners.get('phase.decision')?.(new Event('phase.decision'))
    await settle()
    for (const { handlers } of tabs) {
      expect(handlers.open).toHaveBeenCalledTimes(1)
      expect(handlers.event).toHaveBeenCalledWith('phase.decision')
    }
    // A tab opened later hears from the holder that the stream is open.
    const late = tab()
    await settle()
    expect(late.handlers.open).toHaveBeenCalledTimes(1)
    expect(sources).toHaveLength(1)
  })

  it('lets the next tab take over the stream when the holder closes', async () => {
    const { sources, tab } = origin()
    const [first, second, third] = [tab(), tab(), tab()]
    await settle()
    first.lease.close()
    await settle()
    expect(sources.map((s) => s.closed)).toEqual([true, false])
    sources[1]!.onopen?.(new Event('open'))
    await settle()
    expect(second.handlers.open).toHaveBeenCalledTimes(1)
    expect(third.handlers.open).toHaveBeenCalledTimes(1)
  })

  it('ends the stream for every tab at its first error, and no tab opens another', async () => {
    const { sources, tab } = origin()
    const tabs = [tab(), tab(), tab()]
    await settle()
    sources[0]!.onerror?.(new Event('error'))
    await settle()
    expect(sources).toHaveLength(1)
    expect(sources[0]!.closed).toBe(true)
    for (const { handlers } of tabs) expect(handlers.unavailable).toHaveBeenCalledTimes(1)
  })
})

describe('a holder that stops running script', () => {
  it('is reported silent by every other tab, which open again (and catch up) once it is heard', async () => {
    const { sources, tab, advance } = origin()
    const [holder, ...others] = [tab(), tab(), tab(), tab()]
    await settle()
    sources[0]!.onopen?.(new Event('open'))
    await advance(10_000)
    // Beats keep them open, with nothing to catch up on.
    for (const { handlers } of others) {
      expect(handlers.open).toHaveBeenCalledTimes(1)
      expect(handlers.silent).not.toHaveBeenCalled()
    }
    holder.freeze(true)
    await advance(6_000)
    for (const { handlers } of others) expect(handlers.silent).toHaveBeenCalledTimes(1)
    // Still silent: said once. No other tab opens a stream of its own.
    await advance(20_000)
    for (const { handlers } of others) expect(handlers.silent).toHaveBeenCalledTimes(1)
    expect(sources).toHaveLength(1)
    holder.freeze(false)
    await advance(3_000)
    for (const { handlers } of others) expect(handlers.open).toHaveBeenCalledTimes(2)
  })

  it('is not silent while hidden: it answers the probes of the others', async () => {
    const { sources, tab, advance } = origin()
    const [holder, other] = [tab(), tab()]
    await settle()
    sources[0]!.onopen?.(new Event('open'))
    await settle()
    holder.hide(true)
    await advance(30_000)
    expect(other.handlers.silent).not.toHaveBeenCalled()
  })

  it('has a follower that missed an event catch up at the next beat', async () => {
    const { sources, tab, advance } = origin()
    const [, other] = [tab(), tab()]
    await settle()
    sources[0]!.onopen?.(new Event('open'))
    await settle()
    other.freeze(true)
    sources[0]!.listeners.get('plan.done')?.(new Event('plan.done'))
    await settle()
    other.freeze(false)
    expect(other.handlers.open).toHaveBeenCalledTimes(1)
    await advance(2_500)
    expect(other.handlers.event).not.toHaveBeenCalled()
    expect(other.handlers.open).toHaveBeenCalledTimes(2)
  })
})

describe('an engine without Web Locks or BroadcastChannel', () => {
  afterEach(() => vi.unstubAllGlobals())
  it.each([
    ['no Web Locks', { locks: undefined }, class {}],
    ['no BroadcastChannel', { locks: { request: () => new Promise(() => {}) } }, undefined],
  ])('with %s opens its own stream at once', (_name, navigator, channel) => {
    vi.stubGlobal('navigator', navigator)
    vi.stubGlobal('BroadcastChannel', channel)
    const sources: FakeSource[] = []
    const lease = browserStream(() => {
      const s = new FakeSource()
      sources.push(s)
      return s
    })({ open: vi.fn(), unavailable: vi.fn(), silent: vi.fn(), message: vi.fn(), event: vi.fn() })
    expect(sources).toHaveLength(1)
    lease.close()
    expect(sources[0]!.closed).toBe(true)
  })
})
