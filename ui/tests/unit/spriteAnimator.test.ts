import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SpriteAnimator } from '../../src/crew/SpriteAnimator'
import { scaledFrameMs } from '../../src/crew/spriteStates'
import { fakeReducedMotion } from './fakeMotion'
import { setPageHidden } from './fakeVisibility'

type Frame = [row: number, col: number, atMs: number]

/** An animator whose frames are recorded with the fake time they were shown at. */
function recorder() {
  const frames: Frame[] = []
  const start = Date.now()
  const animator = new SpriteAnimator((row, col) => frames.push([row, col, Date.now() - start]))
  return { animator, frames }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('scaledFrameMs', () => {
  it.each([
    [620, 310], [70, 45], [135, 68], [95, 48], [72, 45], [91, 46], [89, 45],
  ])('%i ms shows for %i ms', (d, shown) => expect(scaledFrameMs(d)).toBe(shown))
})

describe('SpriteAnimator', () => {
  beforeEach(() => fakeReducedMotion(false))

  it('plays done once and holds its last frame', () => {
    const { animator, frames } = recorder()
    animator.setState('done')
    vi.advanceTimersByTime(5_000)
    expect(frames).toEqual([[3, 0, 0], [3, 1, 68], [3, 2, 128], [3, 3, 213], [3, 4, 276], [3, 5, 344]])
    expect(animator.timer).toBeNull()
  })

  it('plays the entry of working once, then loops at 45 ms without replaying it', () => {
    const { animator, frames } = recorder()
    animator.setState('working')
    vi.advanceTimersByTime(275 + 45 * 10)
    expect(frames.slice(0, 5)).toEqual([[2, 0, 0], [2, 1, 75], [2, 2, 185], [2, 3, 275], [2, 4, 320]])
    expect(frames.slice(3).map(([, col]) => col)).toEqual([3, 4, 5, 6, 7, 3, 4, 5, 6, 7, 3])
    animator.setState('working')
    vi.advanceTimersByTime(45 * 5)
    expect(frames.map(([, col]) => col).filter((c) => c < 3)).toEqual([0, 1, 2])
  })

  it.each([
    ['idle', 0, [0, 1, 2, 3, 2, 1, 0], [0, 310, 400, 560, 650, 810, 900]],
    ['blink', 1, [0, 1, 2, 1, 3, 0], [0, 825, 870, 915, 960, 1735]],
    ['needs-you', 4, [0, 1, 2, 3, 4, 3, 2, 1, 0], [0, 600, 648, 703, 751, 821, 869, 924, 972]],
  ])('loops %s on row %i', (state, row, cols, times) => {
    const { animator, frames } = recorder()
    animator.setState(state)
    vi.advanceTimersByTime(times[times.length - 1]!)
    expect(frames).toEqual(cols.map((c, i) => [row, c, times[i]]))
  })

  it('does not restart idle when idle is set again, but blink then idle does', () => {
    const { animator, frames } = recorder()
    animator.setState('idle')
    vi.advanceTimersByTime(400)
    animator.setState('idle')
    vi.advanceTimersByTime(160)
    expect(frames.map(([, c, t]) => [c, t])).toEqual([[0, 0], [1, 310], [2, 400], [3, 560]])
    animator.setState('blink')
    animator.setState('idle')
    expect(frames.slice(-2)).toEqual([[1, 0, 560], [0, 0, 560]])
  })

  it('leaves no stale frame after a change or destroy in the middle of an entry', () => {
    const { animator, frames } = recorder()
    animator.setState('working')
    vi.advanceTimersByTime(100)
    animator.setState('done')
    vi.advanceTimersByTime(1_000)
    expect(frames.filter(([row]) => row === 2)).toEqual([[2, 0, 0], [2, 1, 75]])
    animator.setState('working')
    vi.advanceTimersByTime(100)
    const shown = frames.length
    animator.destroy()
    vi.advanceTimersByTime(2_000)
    expect(frames.length).toBe(shown)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('emits nothing and runs no timer for an unknown state, keeping the last frame', () => {
    const { animator, frames } = recorder()
    animator.setState('idle')
    animator.setState('dancing')
    vi.advanceTimersByTime(2_000)
    expect(frames).toEqual([[0, 0, 0]])
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('SpriteAnimator on a hidden page', () => {
  beforeEach(() => fakeReducedMotion(false))
  afterEach(() => setPageHidden(false))

  it('runs no timer while hidden and goes on with the time the frame had left', () => {
    const { animator, frames } = recorder()
    animator.setState('idle')
    vi.advanceTimersByTime(450) // column 2 shows since 400; column 3 is due at 560
    setPageHidden(true)
    expect(vi.getTimerCount()).toBe(0)
    vi.advanceTimersByTime(60_000)
    expect(frames.map(([, c]) => c)).toEqual([0, 1, 2])
    setPageHidden(false)
    vi.advanceTimersByTime(109)
    expect(frames).toHaveLength(3)
    vi.advanceTimersByTime(1)
    expect(frames.at(-1)).toEqual([0, 3, 60_560])
    vi.advanceTimersByTime(90)
    expect(frames.at(-1)).toEqual([0, 2, 60_650])
  })

  it('starts a state set while hidden with its first frame and holds the rest', () => {
    setPageHidden(true)
    const { animator, frames } = recorder()
    animator.setState('done')
    vi.advanceTimersByTime(5_000)
    expect(frames).toEqual([[3, 0, 0]])
    setPageHidden(false)
    vi.advanceTimersByTime(68)
    expect(frames.at(-1)).toEqual([3, 1, 5_068])
  })
})

describe('SpriteAnimator under reduced motion', () => {
  it.each([
    ['idle', 0, 0], ['blink', 1, 0], ['working', 2, 3], ['done', 3, 5], ['needs-you', 4, 0],
  ])('%s shows row %i column %i and nothing else', (state, row, col) => {
    fakeReducedMotion(true)
    const { animator, frames } = recorder()
    animator.setState(state)
    expect(vi.getTimerCount()).toBe(0)
    vi.advanceTimersByTime(5_000)
    expect(frames).toEqual([[row, col, 0]])
  })

  it('switches at once when the system setting changes, and stops listening on destroy', () => {
    const motion = fakeReducedMotion(false)
    const { animator, frames } = recorder()
    animator.setState('working')
    vi.advanceTimersByTime(80)
    motion.set(true)
    expect(frames.at(-1)).toEqual([2, 3, 80])
    expect(vi.getTimerCount()).toBe(0)
    motion.set(false)
    expect(frames.at(-1)).toEqual([2, 0, 80])
    vi.advanceTimersByTime(75)
    expect(frames.at(-1)).toEqual([2, 1, 155])
    animator.destroy()
    expect(motion.listeners.size).toBe(0)
  })

  it('never reduces motion where the page has no media queries', () => {
    vi.stubGlobal('matchMedia', undefined)
    const { animator, frames } = recorder()
    animator.setState('done')
    vi.advanceTimersByTime(1_000)
    expect(frames.map(([, c]) => c)).toEqual([0, 1, 2, 3, 4, 5])
  })
})
