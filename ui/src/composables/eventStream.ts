// The runtime's event stream, as the live loop follows it. A browser allows six connections to
// a host and every page's stream holds one for good, so tabs of one runtime share one stream:
// the tab holding the Web Lock opens it and passes what it hears to the others over a
// BroadcastChannel; when that tab goes, the next in line takes the lock and opens its own.
// Engines without both (older WebKitGTK) give each page its own stream, as before.
import { liveEventNames } from '../api/liveEvents'

export interface LiveEventSource {
  onopen: ((event: Event) => void) | null
  onerror: ((event: Event) => void) | null
  onmessage: ((event: MessageEvent) => void) | null
  addEventListener(name: string, listener: (event: Event) => void): void
  close(): void
}

/** What the live loop does with what the stream says. */
export interface StreamHandlers {
  open(): void
  /** The stream failed: it is closed for good, here and in every tab that followed it. */
  unavailable(): void
  /** An unnamed message. */
  message(): void
  event(name: string): void
}

/** A stream being followed; `close` ends it without a report. */
export interface StreamLease {
  close(): void
}

export type OpenStream = (handlers: StreamHandlers) => StreamLease

export const streamUrl = '/events'

/** This page's own event source, closed at its first error. */
export function ownStream(createEventSource: (url: string) => LiveEventSource): OpenStream {
  return (handlers) => {
    let source: LiveEventSource | null
    try {
      source = createEventSource(streamUrl)
    } catch {
      handlers.unavailable()
      return { close() {} }
    }
    const close = () => {
      const current = source
      source = null
      try {
        current?.close()
      } catch {
        // Already closed or never opened: nothing to release.
      }
    }
    const live = source
    const current = () => source === live
    live.onopen = () => {
      if (current()) handlers.open()
    }
    live.onerror = () => {
      if (!current()) return
      close()
      handlers.unavailable()
    }
    live.onmessage = () => {
      if (current()) handlers.message()
    }
    for (const name of liveEventNames) {
      live.addEventListener(name, () => {
        if (current()) handlers.event(name)
      })
    }
    return { close }
  }
}

/** What tabs tell each other. */
type TabMessage =
  | { kind: 'hello' }
  | { kind: 'open' }
  | { kind: 'unavailable' }
  | { kind: 'message' }
  | { kind: 'event'; name: string }

export interface TabChannel {
  onmessage: ((event: MessageEvent) => void) | null
  postMessage(message: TabMessage): void
  close(): void
}

export interface TabLocks {
  request(name: string, options: { signal: AbortSignal }, held: () => Promise<void>): Promise<unknown>
}

export const streamLockName = 'corvane.events'
export const streamChannelName = 'corvane.events'

/**
 * One stream among all tabs of the origin. Every tab follows the channel; the one holding the
 * lock also owns the stream and repeats it there. The stream's first failure ends it for all.
 */
export function sharedStream(
  own: OpenStream,
  locks: TabLocks,
  createChannel: (name: string) => TabChannel,
): OpenStream {
  return (handlers) => {
    const channel = createChannel(streamChannelName)
    const waiting = new AbortController()
    let closed = false
    let streamOpen = false
    let lease: StreamLease | null = null
    let release = () => {}

    const close = () => {
      if (closed) return
      closed = true
      waiting.abort()
      lease?.close()
      lease = null
      release()
      channel.close()
    }
    const post = (message: TabMessage) => {
      if (!closed) channel.postMessage(message)
    }
    const failed = () => {
      if (closed) return
      post({ kind: 'unavailable' })
      close()
      handlers.unavailable()
    }

    channel.onmessage = (event: MessageEvent) => {
      if (closed) return
      const message = event.data as TabMessage | null
      if (!message || typeof message !== 'object') return
      if (message.kind === 'hello') {
        if (streamOpen) post({ kind: 'open' })
      } else if (message.kind === 'open') handlers.open()
      else if (message.kind === 'unavailable') {
        close()
        handlers.unavailable()
      } else if (message.kind === 'message') handlers.message()
      else if (message.kind === 'event' && typeof message.name === 'string') handlers.event(message.name)
    }

    const hold = () =>
      new Promise<void>((done) => {
        if (closed) return done()
        release = done
        lease = own({
          open: () => {
            if (closed) return
            streamOpen = true
            post({ kind: 'open' })
            handlers.open()
          },
          unavailable: failed,
          message: () => {
            post({ kind: 'message' })
            handlers.message()
          },
          event: (name) => {
            post({ kind: 'event', name })
            handlers.event(name)
          },
        })
      })
    locks.request(streamLockName, { signal: waiting.signal }, hold).catch(() => {
      // Aborted while waiting in line: this page no longer follows the stream.
    })
    // A tab that already holds an open stream says so, so this one shows live at once.
    post({ kind: 'hello' })
    return { close }
  }
}

/** The stream for this engine: shared between tabs where the engine can, else the page's own. */
export function browserStream(createEventSource: (url: string) => LiveEventSource): OpenStream {
  const own = ownStream(createEventSource)
  const locks = (globalThis.navigator as { locks?: TabLocks } | undefined)?.locks
  if (!locks || typeof locks.request !== 'function' || typeof BroadcastChannel !== 'function') return own
  return sharedStream(own, locks, (name) => new BroadcastChannel(name) as unknown as TabChannel)
}
