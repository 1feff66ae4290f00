// One read at a time per key. A routine read (a timer, an event, a view's re-read) asked for
// while one is in flight starts nothing: it marks the key, and exactly one more read starts
// once the one in flight settles, so a runtime slower than the events still gets its answers
// applied. A superseding read (the user's Retry or Refresh) starts at once; the caller's
// newest-request rule then drops the answer of the one it replaced.

interface Queued<T> {
  start: () => Promise<T>
  promise: Promise<T | undefined>
  settle: (value: T | undefined | Promise<T | undefined>) => void
}

interface Flight<T> {
  queued?: Queued<T>
}

export type ReadMode = 'routine' | 'supersede'

export function createReadCoalescer<T = unknown>() {
  const flights = new Map<string, Flight<T>>()

  function begin(key: string, start: () => Promise<T>): Promise<T> {
    const flight: Flight<T> = {}
    flights.set(key, flight)
    const promise = start()
    const settled = () => {
      if (flights.get(key) !== flight) return
      flights.delete(key)
      // The read marked while this one was out, with the newest start it was given.
      const queued = flight.queued
      if (queued) queued.settle(begin(key, queued.start))
    }
    promise.then(settled, settled)
    return promise
  }

  /**
   * Runs start under key. A routine read while one is in flight returns the outcome of the
   * one read that follows it; undefined when that follow-up was dropped (see forget).
   */
  function run(key: string, start: () => Promise<T>, mode: ReadMode = 'routine'): Promise<T | undefined> {
    const flight = flights.get(key)
    if (flight && mode === 'routine') {
      if (flight.queued) {
        flight.queued.start = start
        return flight.queued.promise
      }
      let settle!: Queued<T>['settle']
      const promise = new Promise<T | undefined>((resolve) => (settle = resolve))
      flight.queued = { start, promise, settle }
      return promise
    }
    // A superseding read also answers the routine read that waited on the one it replaces.
    const queued = flight?.queued
    if (flight) flight.queued = undefined
    const promise = begin(key, start)
    queued?.settle(promise)
    return promise
  }

  /** Forgets the read in flight for key (its answer no longer counts); a marked follow-up is dropped. */
  function forget(key: string) {
    const flight = flights.get(key)
    flights.delete(key)
    flight?.queued?.settle(undefined)
  }

  function clear() {
    for (const key of [...flights.keys()]) forget(key)
  }

  const inFlight = (key: string) => flights.has(key)

  return { run, forget, clear, inFlight }
}

export type ReadCoalescer<T = unknown> = ReturnType<typeof createReadCoalescer<T>>
