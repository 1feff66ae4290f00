import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { watch } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import App from '../../src/App.vue'
import { ApiError } from '../../src/api/errors'
import type { RuntimeClient } from '../../src/api/runtimeApi'
import { useAnnouncer } from '../../src/composables/useAnnouncer'
import { onboardingGuard, routes } from '../../src/router/routes'
import type { ConnMode } from '../../src/stores/connection'
import { useRuntimeStore } from '../../src/stores/runtime'

type Method = keyof RuntimeClient
interface Call {
  method: Method
  resolve(value: unknown): void
  reject(error: unknown): void
}

/** A client whose calls wait until the test answers them. */
function fakeClient() {
  const calls: Call[] = []
  const client = new Proxy({} as RuntimeClient, {
    get: (_t, method: Method) => () =>
      new Promise((resolve, reject) => calls.push({ method, resolve, reject })),
  })
  const answerAll = (answer: (call: Call) => void) => {
    for (const call of calls.splice(0)) answer(call)
  }
  return { client, calls, answerAll }
}

const unauthorized = (call: Call) =>
  call.reject(new ApiError({ kind: 'auth-required', operation: call.method, status: 401, retryable: true }))
const unreachable = (call: Call) => call.reject(new ApiError({ kind: 'network', operation: call.method, retryable: true }))

let wrapper: VueWrapper | undefined
let heard: string[]
let stopListening: () => void

async function mountApp() {
  const pinia = createPinia()
  setActivePinia(pinia)
  const store = useRuntimeStore()
  const fake = fakeClient()
  store.setRuntimePort(fake.client)
  const router = createRouter({ history: createMemoryHistory(), routes })
  router.beforeEach(onboardingGuard)
  await router.push('/board')
  wrapper = mount(App, { global: { plugins: [pinia, router] }, attachTo: document.body })
  await flushPromises()
  return { store, fake }
}

beforeEach(() => {
  // The 5 s refresh must not fire under a test, however slow the machine.
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
  localStorage.clear()
  localStorage.setItem('corvane.onboarded', 'true')
  const { message, resetAnnouncements } = useAnnouncer()
  resetAnnouncements()
  heard = []
  stopListening = watch(message, (text) => text && heard.push(text), { flush: 'sync' })
})
afterEach(() => {
  stopListening()
  wrapper?.unmount()
  wrapper = undefined
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('App', () => {
  it('announces each connection change as the table says', async () => {
    const { store } = await mountApp()
    // connecting → polling says nothing; each step below gives the text beside it.
    const steps: [ConnMode, string | null][] = [
      ['poll', null],
      ['closed', 'Runtime connection lost. Confirmed data may be stale.'],
      ['poll', 'Runtime connection restored. Polling for updates.'],
      ['sse', 'Live updates are open.'],
      ['closed', 'Runtime connection lost. Confirmed data may be stale.'],
      ['sse', 'Runtime connection restored. Live updates are open.'],
      ['connecting', null],
      ['closed', 'Runtime could not be reached.'],
    ]
    const expected: string[] = []
    for (const [mode, text] of steps) {
      store.setConn(mode)
      await flushPromises()
      if (text) expected.push(text)
      expect(heard).toEqual(expected)
      // Each step is judged on its own, not against the text before it.
      useAnnouncer().resetAnnouncements()
    }
  })

  it('announces the phases of a runtime action', async () => {
    const { store, fake } = await mountApp()
    fake.answerAll(unreachable)
    await flushPromises()
    heard.length = 0
    const pause = store.pause()
    await flushPromises()
    expect(heard).toEqual(['Pause in progress.'])
    fake.calls.find((c) => c.method === 'pause')!.resolve({ ok: true })
    await flushPromises()
    expect(heard).toEqual(['Pause in progress.', 'Pause acknowledged.'])
    fake.answerAll(unreachable)
    await pause
  })

  it('calls a refused token refused, but not a retry the runtime never answered', async () => {
    vi.stubGlobal('location', { hostname: 'corvane.test' })
    const { store, fake } = await mountApp()
    expect(store.needsToken).toBe(true)
    fake.answerAll(unauthorized)
    await flushPromises()
    const errorLine = () => document.querySelector('#token-dialog-error')?.textContent ?? null
    const submit = async (token: string) => {
      const field = wrapper!.get('#corvane-token')
      await field.setValue(token)
      await wrapper!.get('form').trigger('submit')
      await flushPromises()
    }

    await submit('good-but-unheard')
    fake.answerAll(unreachable)
    await flushPromises()
    expect(store.connection.state).toBe('disconnected')
    // The next 401 reopens the dialog; it must not say the token was refused.
    store.requireAuthentication()
    await flushPromises()
    expect(errorLine()).toBe('')

    await submit('wrong')
    fake.answerAll(unauthorized)
    await flushPromises()
    expect(errorLine()).toBe("That token wasn't accepted. Check it and try again.")
  })
})
