// Keeps the store current: a 5 s refresh, plus the runtime's event stream where it may be used.
// A stream that fails once is closed for good, so the browser's own reconnect never runs.
import { onBeforeUnmount, onMounted } from 'vue'
import { liveEventNames } from '../api/liveEvents'
import { useRuntimeStore } from '../stores/runtime'

export { liveEventNames, type LiveEventName } from '../api/liveEvents'

export const refreshPeriodMs = 5_000

export interface LiveEventSource {
  onopen: ((event: Event) => void) | null
  onerror: ((event: Event) => void) | null
  onmessage: ((event: MessageEvent) => void) | null
  addEventListener(name: string, listener: (event: Event) => void): void
  close(): void
}

export interface LiveUpdateHooks {
  createEventSource: (url: string) => LiveEventSource
  setInterval: (fn: () => void, ms: number) => unknown
  clearInterval: (handle: unknown) => void
}

type LiveStore = Pick<
  ReturnType<typeof useRuntimeStore>,
  'refreshAll' | 'refreshForEvent' | 'markSseOpen' | 'markSseUnavailable' | 'connection'
>

const browserHooks = (): LiveUpdateHooks => ({
  createEventSource: (url) => new EventSource(url),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
})

export function createLiveUpdates(store: LiveStore, hooks: Partial<LiveUpdateHooks> = {}) {
  const h = { ...browserHooks(), ...hooks }
  let started = false
  let timer: unknown = null
  let stream: LiveEventSource | null = null

  const closeStream = () => {
    const current = stream
    stream = null
    try {
      current?.close()
    } catch {
      // Already closed or never opened: nothing to release.
    }
  }

  const openStream = () => {
    if (!started || stream) return
    const c = store.connection
    if (c.state === 'auth-required' || c.authMode === 'bearer') return
    let source: LiveEventSource
    try {
      source = h.createEventSource('/events')
    } catch {
      store.markSseUnavailable()
      return
    }
    stream = source
    source.onopen = () => {
      if (stream === source) store.markSseOpen()
    }
    source.onerror = () => {
      if (stream !== source) return
      closeStream()
      store.markSseUnavailable()
    }
    source.onmessage = () => {
      if (stream === source) void store.refreshAll()
    }
    for (const name of liveEventNames) {
      source.addEventListener(name, () => {
        if (stream === source) void store.refreshForEvent(name)
      })
    }
  }

  const refresh = async () => {
    await store.refreshAll()
    if (store.connection.state === 'auth-required') closeStream()
  }

  const start = async () => {
    if (started) return
    started = true
    timer = h.setInterval(() => void refresh(), refreshPeriodMs)
    await refresh()
    openStream()
  }

  const stop = () => {
    started = false
    closeStream()
    if (timer !== null) h.clearInterval(timer)
    timer = null
  }

  const reconnect = async () => {
    closeStream()
    await refresh()
    openStream()
  }

  return { start, stop, refresh, reconnect }
}

export function useLiveUpdates(hooks: Partial<LiveUpdateHooks> = {}) {
  const live = createLiveUpdates(useRuntimeStore(), hooks)
  onMounted(() => void live.start())
  onBeforeUnmount(() => live.stop())
  return { refresh: live.refresh, reconnect: live.reconnect }
}
