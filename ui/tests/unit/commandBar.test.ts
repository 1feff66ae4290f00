import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../../src/api/errors'
import type { HaltNotice, PlanSummary } from '../../src/api/records'
import type { RuntimeClient } from '../../src/api/runtimeApi'
import CommandBar from '../../src/components/header/CommandBar.vue'
import { focusCommandEvent } from '../../src/components/header/focusCommand'
import { useToasts } from '../../src/composables/useToasts'
import { useRuntimeStore } from '../../src/stores/runtime'

const room = { active: [], queued: [], deferred: [], deactivated: [] }
const plan = (id: string, status: PlanSummary['status']): PlanSummary => ({
  plan_id: id,
  title: 'A plan',
  status,
  phase: null,
  touches: [],
  revision: 'r',
  room,
  decisions: [],
})
const halt = (planId: string): HaltNotice => ({
  filename: `HALT-budget-${planId}.md`,
  filePath: `/b/.corvane/halts/HALT-budget-${planId}.md`,
  guardrail: 'budget',
  plan_id: planId,
  evidence: '',
  recommended: '',
  resume_command: '',
  written_at: '2026-03-10T12:00:00Z',
})

type Answer = (...args: unknown[]) => Promise<unknown>
const calls: string[] = []
let answers: Record<string, Answer>
const client = new Proxy({} as RuntimeClient, {
  get: (_t, method: string) => (...args: unknown[]) => {
    if (['pause', 'shutdown', 'resume', 'generateBlueprint'].includes(method))
      calls.push([method, ...args.filter((a) => a !== undefined)].join(' '))
    return (answers[method] ?? (() => new Promise(() => {})))(...args)
  },
})
const serverError = (operation: string) => () =>
  Promise.reject(new ApiError({ kind: 'server', operation, status: 500, retryable: true }))

let wrapper: VueWrapper | undefined
const { toasts } = useToasts()

async function mountBar(halted: string[] = []) {
  setActivePinia(createPinia())
  const store = useRuntimeStore()
  store.setRuntimePort(client)
  store.plans = [plan('EP-1', 'halted'), plan('EP-2', 'ready')]
  store.halts = halted.map(halt)
  wrapper = mount(CommandBar, { attachTo: document.body })
  return { store, input: wrapper.get('[data-testid="cmd-input"]') }
}

async function submit(text: string, halted: string[] = []) {
  const { input } = await mountBar(halted)
  await input.setValue(text)
  await input.trigger('keydown', { key: 'Enter' })
  await flushPromises()
  return (input.element as HTMLInputElement).value
}

beforeEach(() => {
  calls.length = 0
  toasts.value = []
  answers = {
    pause: () => Promise.resolve({ ok: true }),
    shutdown: () => Promise.resolve({ ok: true }),
    resume: () => Promise.resolve({ ok: true }),
    generateBlueprint: () => Promise.resolve({ plan_id: 'EP-9', title: 'Todo app', status: 'draft', source: 'template' }),
    // the follow-up reads of a successful action
    status: () => Promise.resolve({ state: 'running', runtime_version: '0.9.0' }),
    plans: () => Promise.resolve([plan('EP-1', 'halted'), plan('EP-2', 'ready')]),
    halts: () => Promise.resolve([]),
    plan: serverError('plan'),
  }
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.restoreAllMocks()
})

const shown = () => toasts.value.map((t) => `${t.kind}${t.live ? '!' : ''} ${t.text}`)

describe('CommandBar', () => {
  it.each<[string, string[], string[], string[], string]>([
    ['/PAUSE now', [], ['pause'], ['info pause acknowledged — refreshing runtime status'], ''],
    ['/resume ep-12 please retry', [], ['resume EP-12 please retry'], ['info resume acknowledged for EP-12'], ''],
    ['/resume 12', [], [], ['warn! usage: /resume EP-NNNN [direction]'], '/resume 12'],
    ['/approve ship it', ['EP-1'], ['resume EP-1 ship it'], ['info resume acknowledged for EP-1'], ''],
    ['/approve', [], [], ['warn! nothing is waiting on you right now'], '/approve'],
    // the halt must be on the focused plan (EP-1 is in focus; EP-2 has nothing waiting)
    ['/approve', ['EP-2'], [], ['warn! nothing is waiting on you right now'], '/approve'],
    ['/', [], [], ["info! / isn't wired yet"], '/'],
    ['/summon', [], [], ["info! /summon isn't wired yet"], '/summon'],
    ['  build a todo app ', [], ['generateBlueprint build a todo app'], ['info created EP-9 — “Todo app” (draft)'], ''],
    ['   ', [], [], [], '   '],
  ])('%j', async (text, halted, sent, said, left) => {
    expect(await submit(text, halted)).toBe(left)
    expect(calls).toEqual(sent)
    expect(shown()).toEqual(said)
  })

  it('keeps the text and says nothing itself when an action fails', async () => {
    answers.pause = serverError('pause')
    expect(await submit('/pause')).toBe('/pause')
    expect(shown()).toEqual([])
  })

  it('keeps a failed idea for retry', async () => {
    answers.generateBlueprint = serverError('generate')
    expect(await submit('an idea')).toBe('an idea')
    expect(shown()).toEqual(['error generation failed — the idea remains in the command bar for retry'])
  })

  it.each([
    [false, [], []],
    [true, ['shutdown'], ['info shutdown acknowledged — refreshing runtime status']],
  ])('shuts down only when the question is answered yes (%s), keeping the text', async (yes, sent, said) => {
    const ask = vi.spyOn(window, 'confirm').mockReturnValue(yes)
    expect(await submit('/shutdown now')).toBe('/shutdown now')
    expect(ask).toHaveBeenCalledWith('Shut the runtime down? The current step will finish, then it exits.')
    expect(calls).toEqual(sent)
    expect(shown()).toEqual(said)
  })

  it('is busy while the mutation its text would use is pending', async () => {
    answers.pause = () => new Promise(() => {})
    const { input } = await mountBar()
    await input.setValue('/pause')
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(input.attributes('disabled')).toBeDefined()
    expect(input.attributes('aria-busy')).toBe('true')
    expect(wrapper!.get('[data-testid="command-pending"]').text()).toBe('working…')
  })

  it('is busy, empty, while a generation started elsewhere is pending', async () => {
    answers.generateBlueprint = () => new Promise(() => {})
    const { store, input } = await mountBar()
    expect(input.attributes('disabled')).toBeUndefined()
    void store.generateBlueprint('elsewhere')
    await flushPromises()
    expect(input.attributes('disabled')).toBeDefined()
    expect(wrapper!.get('[data-testid="command-pending"]').text()).toBe('generating…')
  })

  it.each([
    ['Control+K', { key: 'k', ctrlKey: true }],
    ['Meta+Shift+K', { key: 'K', metaKey: true, shiftKey: true }],
  ])('%s focuses the field and prevents the default', async (_what, init) => {
    const { input } = await mountBar()
    const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true })
    window.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(input.element)
  })

  it('takes the focus on the focus-command event, and listens no more once removed', async () => {
    const { input } = await mountBar()
    window.dispatchEvent(new CustomEvent(focusCommandEvent))
    expect(document.activeElement).toBe(input.element)
    ;(input.element as HTMLElement).blur()
    wrapper!.unmount()
    wrapper = undefined
    const event = new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, cancelable: true })
    window.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(false)
  })
})
