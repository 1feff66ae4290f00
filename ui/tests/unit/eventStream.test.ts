import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  sharedStream,
  type LiveEventSource,
  type StreamHandlers,
  type TabChannel,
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

/** Tabs of one origin: one lock queue and one channel bus, delivered asynchronously. */
function origin() {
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
        for (const other of channels)
          if (other !== channel) queueMicrotask(() => other.onmessage?.(new MessageEvent('message', { data: message })))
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
  )
  const tab = () => {
    const handlers: { [K in keyof StreamHandlers]: ReturnType<typeof vi.fn> } = {
      open: vi.fn(),
      unavailable: vi.fn(),
      message: vi.fn(),
      event: vi.fn(),
    }
    return { handlers, lease: open(handlers as unknown as StreamHandlers) }
  }
  return { sources, tab }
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
    })({ open: vi.fn(), unavailable: vi.fn(), message: vi.fn(), event: vi.fn() })
    expect(sources).toHaveLength(1)
    lease.close()
    expect(sources[0]!.closed).toBe(true)
  })
})
