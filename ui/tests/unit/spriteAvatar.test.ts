import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import SpriteAvatar from '../../src/components/SpriteAvatar.vue'
import { companionLines } from '../../src/crew/companionLines'
import { useCrewSettings } from '../../src/crew/preferences'
import { fakeReducedMotion } from './fakeMotion'

vi.mock('../../src/crew/atlases', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../src/crew/atlases')>()
  return { ...actual, atlasUrl: (atlas: string, theme: string) => `/assets/${atlas}-${theme}-abcdefgh.png` }
})

const frameStyle = (wrapper: ReturnType<typeof mount>) => wrapper.find('[aria-hidden="true"]').attributes('style') ?? ''

beforeEach(() => {
  localStorage.clear()
  vi.useFakeTimers()
  fakeReducedMotion(false)
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('SpriteAvatar', () => {
  it('shows the first frame of its state on mount and follows state changes', async () => {
    const wrapper = mount(SpriteAvatar, { props: { role: 'FB', state: 'done', size: 335 } })
    // Before the first frame arrives the box is a 0.9-wide placeholder.
    expect(frameStyle(wrapper)).toContain('width: 302px; height: 335px; background: var(--color-nav-active)')
    await nextTick()
    expect(wrapper.attributes('data-state')).toBe('done')
    expect(wrapper.attributes('data-fallback')).toBeUndefined()
    expect(frameStyle(wrapper)).toContain('background-position: -55px -1225px')
    expect(frameStyle(wrapper)).toContain('fb-studio-abcdefgh.png')
    await wrapper.setProps({ state: 'needs-you' })
    expect(frameStyle(wrapper)).toContain('background-position: -55px -1625px')
    expect(wrapper.text()).toBe('feature builder — needs you')
    const running = vi.getTimerCount()
    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(running - 1) // the frame timer; the page may hold others
  })

  it('draws a 36 x 40 placeholder for a role outside the crew and still names it', () => {
    const wrapper = mount(SpriteAvatar, { props: { role: 'Reviewer' } })
    expect(wrapper.attributes('data-fallback')).toBe('')
    expect(wrapper.attributes('data-role')).toBe('Reviewer')
    expect(frameStyle(wrapper)).toBe('width: 36px; height: 40px; background: var(--color-nav-active); flex-shrink: 0;')
    expect(wrapper.find('img').exists()).toBe(false)
    expect(wrapper.text()).toBe('reviewer — idle')
  })

  it('keeps the placeholder after its sheet fails, until the role or theme changes', async () => {
    const wrapper = mount(SpriteAvatar, { props: { role: 'PO', size: 48 } })
    await wrapper.find('img').trigger('error')
    expect(wrapper.attributes('data-fallback')).toBe('')
    expect(frameStyle(wrapper)).toContain('width: 43px; height: 48px; background: var(--color-nav-active)')
    vi.advanceTimersByTime(5_000)
    await wrapper.find('img').trigger('load')
    expect(wrapper.attributes('data-fallback')).toBe('')

    useCrewSettings().choosePack('arcade')
    await flushPromises()
    expect(wrapper.attributes('data-fallback')).toBeUndefined()
    expect(frameStyle(wrapper)).toContain('po-arcade-abcdefgh.png')
    await wrapper.find('img').trigger('error')
    await wrapper.setProps({ role: 'BA' })
    expect(frameStyle(wrapper)).toContain('ba-arcade-abcdefgh.png')
    await wrapper.setProps({ theme: 'deep-sea' })
    expect(frameStyle(wrapper)).toContain('ba-deep-sea-abcdefgh.png')
  })
})

describe('companion lines', () => {
  it.each([
    ['team', 'PLAN-7', ['PLAN-7 is waiting on you.', 'Want me to summarize the tradeoff before you answer?']],
    ['team', undefined, ['The team is working. I can explain what any of them is doing, or why.']],
    ['board', 'PLAN-7', ['Everything in "needs you" is blocked on a decision, not on code. Want the shortest path to unblocking the sprint?']],
    ['ship', undefined, ['One check is failing. I can show you the diff that broke it and who picked it up.']],
    ['plan', undefined, ['This plan has three sign-offs before any code is written. I can explain what each reviewer looked for.']],
    ['log', undefined, ['Every decision here is reversible. Ask me why any of them was made.']],
    ['preview', undefined, ['This is the app as it stands right now. Tell me what looks wrong and I will route it to the right person.']],
    ['dashboard', 'PLAN-7', ['I can explain anything on this screen.']],
    ['toString', undefined, ['I can explain anything on this screen.']],
    [undefined, undefined, ['I can explain anything on this screen.']],
  ])('route %s with first halt %s', (route, planId, lines) => {
    expect(companionLines(route, planId)).toEqual(lines)
  })
})
