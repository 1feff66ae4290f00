import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import SpriteAvatar from '../../src/crew/SpriteAvatar.vue'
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

  it('keeps the placeholder after its sheet fails, until it loads after all or the role or theme changes', async () => {
    const wrapper = mount(SpriteAvatar, { props: { role: 'PO', size: 48 } })
    await flushPromises()
    await wrapper.find('img').trigger('error')
    expect(wrapper.attributes('data-fallback')).toBe('')
    expect(frameStyle(wrapper)).toContain('width: 43px; height: 48px; background: var(--color-nav-active)')
    vi.advanceTimersByTime(5_000)
    expect(wrapper.attributes('data-fallback')).toBe('')
    await wrapper.find('img').trigger('load')
    await flushPromises()
    expect(wrapper.attributes('data-fallback')).toBeUndefined()
    expect(frameStyle(wrapper)).toContain('po-studio-abcdefgh.png')

    await wrapper.find('img').trigger('error')
    useCrewSettings().choosePack('arcade')
    await flushPromises()
    expect(wrapper.attributes('data-fallback')).toBeUndefined()
    expect(frameStyle(wrapper)).toContain('po-arcade-abcdefgh.png')
    await wrapper.find('img').trigger('error')
    await wrapper.setProps({ role: 'BA' })
    await flushPromises()
    expect(frameStyle(wrapper)).toContain('ba-arcade-abcdefgh.png')
    await wrapper.setProps({ theme: 'deep-sea' })
    await flushPromises()
    expect(frameStyle(wrapper)).toContain('ba-deep-sea-abcdefgh.png')
  })

  it('shows its placeholder until its sheet is decoded, one decode for every avatar of the sheet', async () => {
    const pending: Array<{ src: string; settle: (ok: boolean) => void }> = []
    const decode = vi.spyOn(HTMLImageElement.prototype, 'decode').mockImplementation(function (this: HTMLImageElement) {
      return new Promise<void>((resolve, reject) =>
        pending.push({ src: this.getAttribute('src') ?? '', settle: (ok) => (ok ? resolve() : reject(new Error('broken'))) }),
      )
    })
    try {
      const a = mount(SpriteAvatar, { props: { role: 'DevOps', theme: 'skybound' } })
      const b = mount(SpriteAvatar, { props: { role: 'DevOps', theme: 'skybound', state: 'done' } })
      const c = mount(SpriteAvatar, { props: { role: 'Quality', theme: 'skybound' } })
      await flushPromises()
      expect(pending.map((p) => p.src)).toEqual(['/assets/devops-skybound-abcdefgh.png', '/assets/quality-skybound-abcdefgh.png'])
      for (const w of [a, b, c]) expect(frameStyle(w)).toContain('background: var(--color-nav-active)')

      pending[0]!.settle(true)
      pending[1]!.settle(false)
      await flushPromises()
      expect(frameStyle(a)).toContain('devops-skybound-abcdefgh.png')
      expect(frameStyle(b)).toContain('devops-skybound-abcdefgh.png')
      // A sheet that cannot be decoded is a failed one, until it loads after all.
      expect(c.attributes('data-fallback')).toBe('')
      await c.find('img').trigger('load')
      expect(pending).toHaveLength(3)
      pending[2]!.settle(true)
      await flushPromises()
      expect(c.attributes('data-fallback')).toBeUndefined()
      expect(frameStyle(c)).toContain('quality-skybound-abcdefgh.png')

      // A later avatar of a decoded sheet shows it at once.
      const d = mount(SpriteAvatar, { props: { role: 'DevOps', theme: 'skybound' } })
      await nextTick()
      expect(frameStyle(d)).toContain('devops-skybound-abcdefgh.png')
      expect(decode).toHaveBeenCalledTimes(3)
    } finally {
      decode.mockRestore()
    }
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
