// A runtime that hangs, or cuts an answer short, is a runtime that could not be reached.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../../src/api/errors'
import { actionTimeoutMs, longActionTimeoutMs, readTimeoutMs } from '../../src/api/request'
import { runtimeApi } from '../../src/api/runtimeApi'
import { ciApi } from '../../src/ci/ciApi'

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

/** A fetch that never answers, but honours its abort signal as the browser's does. */
function hangingFetch() {
  // The platform's time-out signal, on the test's clock.
  vi.spyOn(AbortSignal, 'timeout').mockImplementation((ms) => {
    const controller = new AbortController()
    setTimeout(() => controller.abort(new DOMException('signal timed out', 'TimeoutError')), ms)
    return controller.signal
  })
  const signals: AbortSignal[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn(
      (_url: string, init: { signal: AbortSignal }) =>
        new Promise((_resolve, reject) => {
          signals.push(init.signal)
          init.signal.addEventListener('abort', () => reject(init.signal.reason))
        }),
    ),
  )
  return signals
}

async function settledAfter(call: () => Promise<unknown>, ms: number) {
  let outcome: unknown = 'pending'
  call().then(
    (v) => (outcome = v),
    (e) => (outcome = e),
  )
  await vi.advanceTimersByTimeAsync(ms - 1)
  const before = outcome
  await vi.advanceTimersByTimeAsync(1)
  return { before, after: outcome }
}

describe('request time-outs', () => {
  it.each([
    ['a read', () => runtimeApi.plans(), readTimeoutMs, 'plans'],
    ['an action', () => runtimeApi.pause(), actionTimeoutMs, 'pause'],
    ['a generation', () => runtimeApi.generateBlueprint('idea'), longActionTimeoutMs, 'generate'],
  ])('gives up on %s after its time and calls it network', async (_name, call, ms, operation) => {
    vi.useFakeTimers()
    hangingFetch()
    const { before, after } = await settledAfter(call, ms)
    expect(before).toBe('pending')
    expect(after).toBeInstanceOf(ApiError)
    expect(after).toMatchObject({ kind: 'network', operation, retryable: true })
  })

  it('gives up on a CI read too, with a message that says why', async () => {
    vi.useFakeTimers()
    hangingFetch()
    const { after } = await settledAfter(() => ciApi.inspect(), readTimeoutMs)
    expect((after as Error).message).toBe('The runtime did not answer in time.')
  })

  it('calls a 200 whose body is cut short network, not unexpected', async () => {
    const cut = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new TextEncoder().encode('[{"plan_id":'))
        controller.error(new TypeError('network error'))
      },
    })
    vi.stubGlobal('fetch', vi.fn(async () => new Response(cut, { status: 200 })))
    await expect(runtimeApi.plans()).rejects.toMatchObject({ kind: 'network', operation: 'plans' })
  })
})
