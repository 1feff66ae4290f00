import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPolling } from '../../src/composables/usePolling'
import { setPageHidden } from './fakeVisibility'

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  setPageHidden(false)
  vi.useRealTimers()
})

describe('the one polling timer', () => {
  it.each([
    ['ticks as it starts', true, false, 1],
    ['leaves the first read to its caller', false, false, 0],
    ['waits for a hidden page to be shown', true, true, 0],
  ])('%s', async (_name, tickOnStart, hidden, atStart) => {
    setPageHidden(hidden)
    const tick = vi.fn()
    const polling = createPolling(tick, 1_000, { tickOnStart })
    polling.start()
    expect(tick).toHaveBeenCalledTimes(atStart)
    await vi.advanceTimersByTimeAsync(3_000)
    expect(tick).toHaveBeenCalledTimes(hidden ? 0 : atStart + 3)
    // Shown (again): a read at once, then one every period; hidden: none, and no timer left.
    setPageHidden(true)
    setPageHidden(false)
    const shown = tick.mock.calls.length
    expect(shown).toBe((hidden ? 0 : atStart + 3) + 1)
    setPageHidden(true)
    expect(vi.getTimerCount()).toBe(0)
    polling.stop()
  })

  it('ends for good when asked after a tick, until started again', async () => {
    let left = 2
    const tick = vi.fn(async () => void (left -= 1))
    const polling = createPolling(tick, 1_000, { shouldStop: () => left === 0 })
    polling.start()
    await vi.advanceTimersByTimeAsync(5_000)
    expect(tick).toHaveBeenCalledTimes(2)
    expect(vi.getTimerCount()).toBe(0)
    setPageHidden(true)
    setPageHidden(false)
    expect(tick).toHaveBeenCalledTimes(2)
    left = 1
    polling.start()
    expect(tick).toHaveBeenCalledTimes(3)
    polling.stop()
  })
})
