import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { useCompanionMood, type CompanionMoodHandle } from '../../src/crew/moods'
import { fakeReducedMotion } from './fakeMotion'

/** Mounts a component that owns a mood and returns it. */
function withMood(initial?: string) {
  let handle!: CompanionMoodHandle
  const wrapper = mount(
    defineComponent({
      setup() {
        handle = initial === undefined ? useCompanionMood() : useCompanionMood(initial)
        return () => h('div')
      },
    }),
  )
  return { wrapper, mood: handle }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('useCompanionMood', () => {
  beforeEach(() => fakeReducedMotion(false))

  it('greets by default and has a frame before the first render', () => {
    const { mood, wrapper } = withMood()
    expect(mood.mood.value).toBe('greet')
    expect(mood.frame.value).toEqual({ row: 4, col: 0 })
    wrapper.unmount()
  })

  it.each([
    // mood, then the row shown right after each step boundary, through one wrap
    ['greet', [3800, 5200, 900, 6400, 900, 5200], [4, 0, 1, 0, 1, 0, 1]],
    ['cheer', [2600, 5600, 900, 4400, 900, 5600], [3, 0, 1, 0, 1, 0, 1]],
    ['listen', [6000, 900, 4800, 900, 6000], [0, 1, 0, 1, 0, 1]],
    ['no-such-mood', [6000, 900], [0, 1, 0]],
  ])('%s steps through its states and wraps at loopFrom', (name, steps, rows) => {
    const { mood, wrapper } = withMood('listen')
    mood.direct(name)
    expect(mood.mood.value).toBe(name)
    const seen = [mood.frame.value!.row]
    for (const ms of steps) {
      vi.advanceTimersByTime(ms)
      seen.push(mood.frame.value!.row)
    }
    expect(seen).toEqual(rows)
    wrapper.unmount()
  })

  it('leaves a running state alone when a mood step names it again', () => {
    const { mood, wrapper } = withMood('listen')
    vi.advanceTimersByTime(400) // idle is past its first frame
    const before = mood.frame.value
    mood.direct('listen')
    expect(mood.frame.value).toBe(before)
    wrapper.unmount()
  })

  it('stops every timer when its component is removed', () => {
    const { wrapper } = withMood('greet')
    expect(vi.getTimerCount()).toBe(2)
    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('still steps through its states under reduced motion, one frame each', () => {
    fakeReducedMotion(true)
    const { mood, wrapper } = withMood('cheer')
    expect(mood.frame.value).toEqual({ row: 3, col: 5 })
    expect(vi.getTimerCount()).toBe(1)
    vi.advanceTimersByTime(2600)
    expect(mood.frame.value).toEqual({ row: 0, col: 0 })
    wrapper.unmount()
  })
})
