// Keeps the store current: a 5 s refresh, plus the runtime's event stream where it may be used.
// A stream that fails once is closed for good, so the browser's own reconnect never runs.
// Each time the stream opens (or reaches this tab again) the page re-reads what only events
// update, so an event sent in a gap is not lost for good.
// Without the stream (a token page, or after its failure) nothing else says what changed, so
// the refresh also re-reads what the current screen shows (its route's `shows`).
import { inject, onBeforeUnmount, onMounted } from 'vue'
import { routerKey } from 'vue-router'
import { useRuntimeStore } from '../stores/runtime'
import type { Refetch } from '../stores/eventRouting'
import { browserStream, type LiveEventSource, type OpenStream, type StreamLease } from './eventStream'
import { createPolling, type CreatePolling } from './usePolling'

export { liveEventNames, type LiveEventName } from '../api/liveEvents'
export type { LiveEventSource } from './eventStream'

export const refreshPeriodMs = 5_000

export interface LiveUpdateHooks {
  createEventSource: (url: string) => LiveEventSource
  /** How the stream is followed; by default shared between the runtime's tabs where possible. */
  openStream?: OpenStream
  createPolling: CreatePolling
  /** The reads the current screen needs beyond status, plans and halts. */
  shownReads: () => readonly Refetch[]
}

type LiveStore = Pick<
  ReturnType<typeof useRuntimeStore>,
  'refreshAll' | 'refreshForEvent' | 'refetchAll' | 'catchUp' | 'markSseOpen' | 'markSseUnavailable' | 'connection'
>

const browserHooks = (): LiveUpdateHooks => ({
  createEventSource: (url) => new EventSource(url),
  createPolling,
  shownReads: () => [],
})

export function createLiveUpdates(store: LiveStore, hooks: Partial<LiveUpdateHooks> = {}) {
  const h = { ...browserHooks(), ...hooks }
  const openStreamWith = h.openStream ?? browserStream(h.createEventSource)
  let started = false
  let stream: StreamLease | null = null

  const closeStream = () => {
    const current = stream
    stream = null
    current?.close()
  }

  const openStream = () => {
    if (!started || stream) return
    const c = store.connection
    if (c.state === 'auth-required' || c.authMode === 'bearer') return
    let lease: StreamLease | null = null
    // A stream that cannot even be created reports so before its lease is returned.
    let failedAtOnce = false
    const current = () => lease !== null && stream === lease
    lease = openStreamWith({
      // Events sent before the stream reached this tab (at start, between holders, while the
      // holder was silent) are not sent again: re-read what only events keep current.
      open: () => {
        if (!current()) return
        store.markSseOpen()
        void store.catchUp()
      },
      // The holder still has the stream but passes nothing on: poll, from now.
      silent: () => {
        if (!current()) return
        store.markSseUnavailable()
        void refresh()
      },
      unavailable: () => {
        if (lease === null) failedAtOnce = true
        else if (current()) closeStream()
        else return
        store.markSseUnavailable()
      },
      message: () => {
        if (current()) void store.refreshAll()
      },
      event: (name) => {
        if (current()) void store.refreshForEvent(name)
      },
    })
    if (!failedAtOnce) stream = lease
  }

  const refresh = async () => {
    // The stream says what changed only while it is live; otherwise the screen's own reads
    // follow the refresh, through the same one-read-per-key path as every other read.
    const state = store.connection.state
    const shown = state === 'polling' || state === 'disconnected' ? h.shownReads() : []
    await Promise.allSettled([store.refreshAll(), store.refetchAll(shown)])
    if (store.connection.state === 'auth-required') closeStream()
  }

  const polling = h.createPolling(refresh, refreshPeriodMs, { tickOnStart: false })

  const start = async () => {
    if (started) return
    started = true
    polling.start()
    await refresh()
    openStream()
  }

  const stop = () => {
    started = false
    closeStream()
    polling.stop()
  }

  const reconnect = async () => {
    closeStream()
    await refresh()
    openStream()
  }

  return { start, stop, refresh, reconnect }
}

export function useLiveUpdates(hooks: Partial<LiveUpdateHooks> = {}) {
  const router = inject(routerKey, null)
  const live = createLiveUpdates(useRuntimeStore(), {
    shownReads: () => router?.currentRoute.value.meta.shows ?? [],
    ...hooks,
  })
  onMounted(() => void live.start())
  onBeforeUnmount(() => live.stop())
  return { refresh: live.refresh, reconnect: live.reconnect }
}
