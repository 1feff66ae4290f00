import { describe, expect, it, vi } from 'vitest'
import { ApiError } from '../api/errors'
import type { RuntimeStatus } from '../api/records'
import { resourceKeys } from './keys'
import { createResourceCache } from './resourceCache'
import { createScope } from './scope'
import { asUserRead } from './userReads'

function setup() {
  const scope = createScope()
  const observer = { confirmed: vi.fn(), failed: vi.fn() }
  const cache = createResourceCache(scope, observer)
  return { scope, observer, cache, key: resourceKeys.status(scope.projectScope.value) }
}
const status: RuntimeStatus = { state: 'idle', runtime_version: '1' }
const later = <T>() => {
  let settle!: { resolve: (v: T) => void; reject: (e: unknown) => void }
  const promise = new Promise<T>((resolve, reject) => (settle = { resolve, reject }))
  return { promise, ...settle }
}

describe('resource cache', () => {
  it('reads idle without creating an entry, and writes a new map each time', async () => {
    const { cache, key } = setup()
    expect(cache.read(key)).toEqual({ phase: 'idle', key })
    expect(cache.resources.value).toEqual({})
    const before = cache.resources.value
    await cache.load(key, 'status', async () => status)
    expect(cache.resources.value).not.toBe(before)
    expect(cache.read(key)).toMatchObject({ phase: 'success', current: { value: status } })
  })

  it('applies only the newest answer and tells the observer of settled reads only', async () => {
    const { cache, key, observer } = setup()
    const first = later<typeof status>()
    const second = later<typeof status>()
    const a = cache.load(key, 'status', () => first.promise)
    const b = asUserRead(() => cache.load(key, 'status', () => second.promise))
    second.resolve({ ...status, runtime_version: '2' })
    first.resolve(status)
    expect(await a).toBeUndefined()
    expect(await b).toEqual({ ...status, runtime_version: '2' })
    expect(observer.confirmed).toHaveBeenCalledTimes(1)
  })

  it('coalesces routine reads of a key in flight into exactly one that follows it', async () => {
    const { cache, key } = setup()
    const answers = [later<typeof status>(), later<typeof status>()]
    const fetches: number[] = []
    const fetch = (n: number) => () => {
      fetches.push(n)
      return answers[fetches.length - 1]!.promise
    }
    const first = cache.load(key, 'status', fetch(1))
    const joined = [cache.load(key, 'status', fetch(2)), cache.load(key, 'status', fetch(3))]
    expect(fetches).toEqual([1])
    answers[0]!.resolve(status)
    expect(await first).toEqual(status)
    // The follow-up runs the newest fetch it was given, once, and answers every routine caller.
    expect(fetches).toEqual([1, 3])
    answers[1]!.resolve({ ...status, runtime_version: '3' })
    expect(await Promise.all(joined)).toEqual([{ ...status, runtime_version: '3' }, { ...status, runtime_version: '3' }])
    expect(cache.read(key)).toMatchObject({ phase: 'success', current: { value: { runtime_version: '3' } } })
  })

  it('lets a user read supersede, and answers the waiting routine read with it', async () => {
    const { cache, key } = setup()
    const [slow, retry] = [later<typeof status>(), later<typeof status>()]
    const sent: string[] = []
    const routine = cache.load(key, 'status', () => (sent.push('routine'), slow.promise))
    const waiting = cache.load(key, 'status', () => (sent.push('follow-up'), Promise.resolve(status)))
    const user = asUserRead(() => cache.load(key, 'status', () => (sent.push('retry'), retry.promise)))
    expect(sent).toEqual(['routine', 'retry'])
    retry.resolve({ ...status, runtime_version: 'retry' })
    expect(await user).toMatchObject({ runtime_version: 'retry' })
    expect(await waiting).toMatchObject({ runtime_version: 'retry' })
    slow.resolve(status)
    expect(await routine).toBeUndefined()
    expect(sent).toEqual(['routine', 'retry'])
    expect(cache.read(key)).toMatchObject({ phase: 'success', current: { value: { runtime_version: 'retry' } } })
  })

  it('drops a marked follow-up when the key is invalidated, and starts afresh after it', async () => {
    const { cache, key } = setup()
    const slow = later<typeof status>()
    let sent = 0
    void cache.load(key, 'status', () => (sent++, slow.promise))
    const waiting = cache.load(key, 'status', () => (sent++, Promise.resolve(status)))
    cache.invalidate(key)
    expect(await waiting).toBeUndefined()
    expect(await cache.load(key, 'status', () => (sent++, Promise.resolve(status)))).toEqual(status)
    slow.resolve(status)
    await slow.promise
    expect(sent).toBe(2)
  })

  it('drops answers that arrive after a scope reset', async () => {
    const { cache, key, scope, observer } = setup()
    const answer = later<typeof status>()
    const read = cache.load(key, 'status', () => answer.promise)
    scope.reset(scope.projectScope.value)
    cache.reset()
    answer.reject(new ApiError({ kind: 'auth-required', operation: 'status', retryable: true }))
    expect(await read).toBeUndefined()
    expect(cache.resources.value).toEqual({})
    expect(observer.failed).not.toHaveBeenCalled()
  })

  it('turns failures into records, rejects locally and names the last error', async () => {
    const { cache, key, observer } = setup()
    await cache.load(key, 'status', () => Promise.reject(new TypeError('fetch failed')))
    expect(observer.failed).toHaveBeenCalledWith('status', { kind: 'network', operation: 'status', retryable: true }, 0)
    const file = resourceKeys.targetFile('document:x', 'a.js')
    cache.reject(file, 'target-file', 'not listed')
    expect(cache.read(file)).toMatchObject({ phase: 'error', error: { kind: 'invalid-request', status: 400 } })
    expect(cache.lastErrorRecord()?.kind).toBe('invalid-request')
    cache.invalidate(file)
    expect(cache.lastErrorRecord()?.kind).toBe('network')
  })
})
