import { describe, expect, it, vi } from 'vitest'
import { ApiError } from '../api/errors'
import type { RuntimeStatus } from '../api/records'
import { resourceKeys } from './keys'
import { createResourceCache } from './resourceCache'
import { createScope } from './scope'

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
    const b = cache.load(key, 'status', () => second.promise)
    second.resolve({ ...status, runtime_version: '2' })
    first.resolve(status)
    expect(await a).toBeUndefined()
    expect(await b).toEqual({ ...status, runtime_version: '2' })
    expect(observer.confirmed).toHaveBeenCalledTimes(1)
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
    expect(observer.failed).toHaveBeenCalledWith('status', { kind: 'network', operation: 'status', retryable: true })
    const file = resourceKeys.targetFile('document:x', 'a.js')
    cache.reject(file, 'target-file', 'not listed')
    expect(cache.read(file)).toMatchObject({ phase: 'error', error: { kind: 'invalid-request', status: 400 } })
    expect(cache.lastErrorRecord()?.kind).toBe('invalid-request')
    cache.invalidate(file)
    expect(cache.lastErrorRecord()?.kind).toBe('network')
  })
})
