// Scripted run, not a test: the store and its live loop against a runtime whose every read
// takes 0.1, 1.5 or 3.5 s while the crew moves (two events every 4 s, as the stand-in's crew
// at speed 1), on simulated time, through the browser's few connections to the runtime. The
// board's view mounts half a second after the shell, and the page opens at four points of the
// crew's 4 s step. Prints, per read time, when the board's plans were first shown (median and
// latest of the four) and how many requests went out in the first minute (mean); then how many
// requests a burst of 300 events adds.
//   npm run bench -w ui
import { createPinia, setActivePinia } from 'pinia'
import { afterAll, it, vi } from 'vitest'
import type { RuntimeClient } from '../src/api/runtimeApi'
import { createLiveUpdates, type LiveEventSource } from '../src/composables/useLiveUpdates'
import { useRuntimeStore } from '../src/stores/runtime'
import { visibleValue } from '../src/stores/resourceState'

const minuteMs = 60_000
const crewStepMs = 4_000
const stepMs = 50
const viewMountMs = 500
// Chromium's six per host, one of them held by the event stream.
const connectionsPerHost = 5

const room = { active: [], queued: [], deferred: [], deactivated: [] }
const answers: Record<string, unknown> = {
  status: { state: 'running', runtime_version: '1' },
  plans: [{ plan_id: 'EP-0001', title: 't', status: 'in-flight', phase: 'build', touches: [], revision: 'r', room, decisions: [] }],
  plan: { plan_id: 'EP-0001', title: 't', status: 'in-flight', phase: 'build', touches: [], revision: 'r', room, body: '', decisions: [] },
  halts: [],
  decisions: [],
}

interface Run {
  firstPlansMs: number | null
  requests: number
  plansRequests: number
}

interface Scenario {
  readMs: number
  /** When the crew's events come, in ms after the page opened. */
  events: (at: number) => number
}

async function run({ readMs, events }: Scenario): Promise<Run> {
  setActivePinia(createPinia())
  const store = useRuntimeStore()
  let requests = 0
  let plansRequests = 0
  // The browser's connections to one host; a request beyond them waits for one to free.
  let busy = 0
  const waiting: (() => void)[] = []
  const connection = async () => {
    if (busy < connectionsPerHost) busy += 1
    else await new Promise<void>((start) => waiting.push(start))
  }
  const release = () => {
    const next = waiting.shift()
    if (next) next()
    else busy -= 1
  }
  store.setRuntimePort(
    new Proxy({} as RuntimeClient, {
      get: (_t, method: string) => async () => {
        await connection()
        requests += 1
        if (method === 'plans') plansRequests += 1
        await new Promise((done) => setTimeout(done, readMs))
        release()
        return answers[method] ?? {}
      },
    }),
  )
  const listeners = new Map<string, () => void>()
  const source: LiveEventSource = {
    onopen: null,
    onerror: null,
    onmessage: null,
    addEventListener: (name, listener) => listeners.set(name, listener as () => void),
    close: () => undefined,
  }
  const live = createLiveUpdates(store, { createEventSource: () => source })
  // The shell starts the loop as it mounts; the board, once the router has resolved, reads its plans.
  void live.start()
  store.currentPlanId = 'EP-0001'

  let firstPlansMs: number | null = null
  let opened = false
  for (let at = 0; at < minuteMs; at += stepMs) {
    if (!opened && listeners.size > 0) {
      opened = true
      source.onopen?.(new Event('open'))
    }
    if (at === viewMountMs) void store.refreshPlans()
    if (opened) {
      for (let n = events(at); n > 0; n--) {
        listeners.get('phase.decision')?.()
        listeners.get('phase.start')?.()
      }
    }
    if (firstPlansMs === null && visibleValue(store.plansResource) !== undefined) firstPlansMs = at
    await vi.advanceTimersByTimeAsync(stepMs)
  }
  live.stop()
  await vi.advanceTimersByTimeAsync(10 * readMs + 20_000)
  return { firstPlansMs, requests, plansRequests }
}

const lines: string[] = []
const seconds = (ms: number | null) => (ms === null ? 'never (60 s)' : `${(ms / 1000).toFixed(1)} s`)

it('reads with the crew moving', async () => {
  vi.useFakeTimers()
  for (const readMs of [100, 1_500, 3_500]) {
    const runs: Run[] = []
    for (const offset of [500, 1_500, 2_500, 3_500])
      runs.push(await run({ readMs, events: (at) => (at % crewStepMs === offset ? 1 : 0) }))
    // Never shown sorts last.
    const first = runs.map((r) => r.firstPlansMs ?? Infinity).sort((a, b) => a - b)
    const shown = (ms: number) => seconds(Number.isFinite(ms) ? ms : null)
    const mean = (pick: (r: Run) => number) => Math.round(runs.reduce((sum, r) => sum + pick(r), 0) / runs.length)
    lines.push(
      `| ${(readMs / 1000).toFixed(1)} s | ${shown((first[1]! + first[2]!) / 2)} | ${shown(first[3]!)} | ${mean((r) => r.requests)} | ${mean((r) => r.plansRequests)} |`,
    )
  }
  // A burst: 150 crew steps (300 events) within 1.5 s, once the stream is open.
  const burst = await run({ readMs: 100, events: (at) => (at >= 4_000 && at < 5_500 ? 150 / (1_500 / stepMs) : 0) })
  const quiet = await run({ readMs: 100, events: () => 0 })
  lines.push('', `300 events in 1.5 s (0.1 s reads) added ${burst.requests - quiet.requests} requests`)
  vi.useRealTimers()
})

afterAll(() => {
  console.log(
    ['| read time | first plans, median | first plans, latest | requests per minute | of them /plans |', '|---|---|---|---|---|', ...lines].join('\n'),
  )
})
