// What was read: one ResourceState per key, and the one path every read takes.
import { shallowRef } from 'vue'
import { classifyError, toApiError, type ApiErrorRecord, type Operation } from '../api/errors'
import type { ResourceKey } from './keys'
import { createReadCoalescer } from './readCoalescer'
import { beginLoad, completeLoad, failLoad, idleResource, type ResourceState } from './resourceState'
import { createRequestCounters, type Scope } from './scope'
import { userReadActive } from './userReads'

/** How a settled read reaches the rest of the store (the connection follows the status read). */
export interface ReadObserver {
  confirmed(operation: Operation): void
  /** `sentAt` is what `started` gave when the read went out. */
  failed(operation: Operation, error: ApiErrorRecord, sentAt: number): void
  /** A mark of the credentials a read goes out with (the store counts tokens saved). */
  started?(): number
}

interface Reader {
  operation: Operation
  fetch: () => Promise<unknown>
}

export function createResourceCache(scope: Scope, observer: ReadObserver) {
  // Replaced by a new map on every write, so observers see each change.
  const resources = shallowRef<Readonly<Record<string, ResourceState>>>({})
  const requests = createRequestCounters()
  const flights = createReadCoalescer()
  // The last read asked of each key, so a key can be read again the way it was read.
  let readers = new Map<string, Reader>()

  /** A key with no entry reads as idle; reading never creates an entry. */
  function read<T>(key: ResourceKey<T>): ResourceState<T>
  function read(key: string): ResourceState
  function read(key: string): ResourceState {
    // The map holds every key's own type; the typed overload says which one an entry has.
    return resources.value[key] ?? idleResource(key)
  }
  function write<T>(key: ResourceKey<T>, state: ResourceState<T>) {
    resources.value = { ...resources.value, [key]: state }
  }

  /**
   * Reads into key; only the newest answer of the current scope is applied. A routine read
   * while one of the key is in flight starts none and resolves with the one read after it.
   * Never throws.
   */
  function load<T>(key: ResourceKey<T>, operation: Operation, fetch: () => Promise<T>): Promise<T | undefined> {
    // Asked now, not when a routine follow-up starts: a queued read is never the user's.
    const asked = userReadActive()
    readers.set(key, { operation, fetch })
    return flights.run(key, () => readInto(key, operation, fetch, asked), asked ? 'supersede' : 'routine') as Promise<
      T | undefined
    >
  }

  /** Reads every key whose state passes `which` again, as it was last read; settles when all have. */
  async function reread(which: (state: ResourceState) => boolean): Promise<void> {
    const again: Promise<unknown>[] = []
    for (const [key, state] of Object.entries(resources.value)) {
      const reader = readers.get(key)
      if (reader && which(state)) again.push(load(key as ResourceKey<unknown>, reader.operation, reader.fetch))
    }
    await Promise.allSettled(again)
  }

  async function readInto<T>(
    key: ResourceKey<T>,
    operation: Operation,
    fetch: () => Promise<T>,
    asked: boolean,
  ): Promise<T | undefined> {
    const mark = scope.mark()
    const id = requests.next(key)
    const sentAt = observer.started?.() ?? 0
    write(key, beginLoad(read(key), id, asked))
    const counts = () => {
      const state = read(key)
      return scope.isCurrent(mark) && state.phase === 'loading' && state.requestId === id
    }
    let value: T
    try {
      value = await fetch()
    } catch (thrown) {
      if (!counts()) return undefined
      const error = toApiError(thrown, operation)
      write(key, failLoad(read(key), id, error))
      observer.failed(operation, error, sentAt)
      return undefined
    }
    if (!counts()) return undefined
    write(key, completeLoad(read(key), id, value, Date.now()))
    observer.confirmed(operation)
    return value
  }

  /** Fails key at once with a 400 of operation, without a request; supersedes a read in flight. */
  function reject<T>(key: ResourceKey<T>, operation: Operation, detail: string) {
    flights.forget(key)
    const id = requests.next(key)
    const error = classifyError(operation, 400, { detail })
    write(key, failLoad(beginLoad(read(key), id), id, error))
  }

  /** Stores a value as confirmed now, or null as idle (the store's assignable members). */
  function assign<T>(key: ResourceKey<T>, value: T | null) {
    flights.forget(key)
    write(key, value === null ? idleResource(key) : { phase: 'success', key, current: { value, receivedAt: Date.now() } })
  }

  /** Back to idle; a read still in flight for the key will be ignored. */
  function invalidate(key: string) {
    flights.forget(key)
    resources.value = { ...resources.value, [key]: idleResource(key) }
  }

  /** The user message source of views: the error of the key that entered the map last. */
  function lastErrorRecord(): ApiErrorRecord | undefined {
    let found: ApiErrorRecord | undefined
    for (const state of Object.values(resources.value)) if (state.phase === 'error') found = state.error
    return found
  }

  function reset() {
    flights.clear()
    resources.value = {}
    readers = new Map()
    requests.reset()
  }

  return { resources, read, load, reread, reject, assign, invalidate, lastErrorRecord, reset }
}

export type ResourceCache = ReturnType<typeof createResourceCache>
