// The runtime's event stream, as the live loop follows it. A browser allows six connections to
// a host and every page's stream holds one for good, so tabs of one runtime share one stream:
// the tab holding the Web Lock opens it and passes what it hears to the others over a
// BroadcastChannel; when that tab goes, the next in line takes the lock and opens its own.
// A holder that stops running script (paused, hung, frozen) keeps its lock, so it beats on the
// channel and the others poll while they hear neither beat nor answer.
// Engines without both (older WebKitGTK) give each page its own stream, as before.
import { liveEventNames } from '../api/liveEvents'
import { randomUuid } from '../ids/randomUuid'
import { createPolling, type CreatePolling } from './usePolling'

export interface LiveEventSource {
  onopen: ((event: Event) => void) | null
  onerror: ((event: Event) => void) | null
  onmessage: ((event: MessageEvent) => void) | null
  addEventListener(name: string, listener: (event: Event) => void): void
  close(): void
}

/** What the live loop does with what the stream says. */
export interface StreamHandlers {
  /** The stream opened, or reached this tab again: what came meanwhile may be missed, so catch up. */
  open(): void
  /** The stream failed: it is closed for good, here and in every tab that followed it. */
  unavailable(): void
  /**
   * The tab that holds the stream for this one has gone silent (it runs no script but keeps
   * the stream): what it hears may not reach this tab until `open` is reported again.
   */
  silent(): void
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

/**
 * What tabs tell each other. The holder numbers what it passes on (`seq`, per holder) and beats
 * with the number of the last one, so a follower knows both that the holder still runs and
 * whether it missed something.
 */
type TabMessage =
  | { kind: 'hello' }
  | { kind: 'probe' }
  | { kind: 'open'; holder: string }
  | { kind: 'beat'; holder: string; seq: number }
  | { kind: 'unavailable' }
  | { kind: 'message'; holder: string; seq: number }
  | { kind: 'event'; holder: string; seq: number; name: string }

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

/** The holder beats this often while its stream is open. */
export const beatPeriodMs = 2_000
/** A follower that has heard nothing for this long asks the holder whether it is there. */
export const probeAfterMs = 2_500
/** A probe unanswered for this long: the holder has gone silent (paused, hung or frozen). */
export const silentAfterProbeMs = 1_500
/** How often a follower looks at how long the holder has been quiet. */
export const watchPeriodMs = 500

export interface SharedStreamTimers {
  now(): number
  /** A repeating timer; the holder of a hidden page is still heard, as it answers probes. */
  createPolling: CreatePolling
  newHolderId(): string
}

const browserTimers: SharedStreamTimers = {
  now: () => Date.now(),
  createPolling,
  newHolderId: randomUuid,
}

/**
 * One stream among all tabs of the origin. Every tab follows the channel; the one holding the
 * lock also owns the stream and repeats it there. The stream's first failure ends it for all.
 * A holder that stays open but runs no script keeps its lock, so followers watch its beat: one
 * that goes quiet and answers no probe makes them report `silent` (they poll meanwhile), and
 * the next thing heard from a holder opens the stream for them again.
 */
export function sharedStream(
  own: OpenStream,
  locks: TabLocks,
  createChannel: (name: string) => TabChannel,
  timers: SharedStreamTimers = browserTimers,
): OpenStream {
  return (handlers) => {
    const channel = createChannel(streamChannelName)
    const waiting = new AbortController()
    let closed = false
    let lease: StreamLease | null = null
    let release = () => {}

    // As holder: this tab's id, and how many messages it has passed on.
    const self = timers.newHolderId()
    let streamOpen = false
    let passedOn = 0
    // As follower: the holder last heard, the number of its last message, and when.
    let heard: { holder: string; seq: number } | null = null
    let heardAt = 0
    let probedAt: number | null = null
    let silent = false

    const post = (message: TabMessage) => {
      if (!closed) channel.postMessage(message)
    }
    const beat = () => {
      if (streamOpen) post({ kind: 'beat', holder: self, seq: passedOn })
    }
    const beating = timers.createPolling(beat, beatPeriodMs, { tickOnStart: false })

    /** Something came from a holder: live again (and caught up) if this tab was not, or missed some. */
    const heardFrom = (holder: string, seq: number, inOrder: boolean) => {
      const caughtUp = heard !== null && heard.holder === holder && !silent && inOrder
      heard = { holder, seq }
      heardAt = timers.now()
      probedAt = null
      silent = false
      if (!caughtUp) handlers.open()
    }
    const watch = () => {
      if (closed || heard === null || silent || streamOpen) return
      const now = timers.now()
      if (probedAt !== null && now - probedAt >= silentAfterProbeMs) {
        silent = true
        handlers.silent()
      } else if (probedAt === null && now - heardAt >= probeAfterMs) {
        probedAt = now
        post({ kind: 'probe' })
      }
    }
    const watching = timers.createPolling(watch, watchPeriodMs, { tickOnStart: false })

    const close = () => {
      if (closed) return
      closed = true
      waiting.abort()
      beating.stop()
      watching.stop()
      lease?.close()
      lease = null
      release()
      channel.close()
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
      switch (message.kind) {
        case 'hello':
        case 'probe':
          beat()
          return
        case 'unavailable':
          close()
          handlers.unavailable()
          return
      }
      if (streamOpen || typeof message.holder !== 'string') return
      if (message.kind === 'open') heardFrom(message.holder, 0, false)
      else if (message.kind === 'beat') heardFrom(message.holder, message.seq, message.seq === heard?.seq)
      else {
        heardFrom(message.holder, message.seq, message.seq === (heard?.seq ?? 0) + 1)
        if (message.kind === 'message') handlers.message()
        else if (typeof message.name === 'string') handlers.event(message.name)
      }
    }

    const passOn = (message: TabMessage) => post(message)
    const hold = () =>
      new Promise<void>((done) => {
        if (closed) return done()
        release = done
        watching.stop()
        lease = own({
          open: () => {
            if (closed) return
            streamOpen = true
            passOn({ kind: 'open', holder: self })
            beating.start()
            handlers.open()
          },
          unavailable: failed,
          silent: () => {},
          message: () => {
            passOn({ kind: 'message', holder: self, seq: ++passedOn })
            handlers.message()
          },
          event: (name) => {
            passOn({ kind: 'event', holder: self, seq: ++passedOn, name })
            handlers.event(name)
          },
        })
      })
    locks.request(streamLockName, { signal: waiting.signal }, hold).catch(() => {
      // Aborted while waiting in line: this page no longer follows the stream.
    })
    watching.start()
    // A tab that already holds an open stream answers with a beat, so this one shows live at once.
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
