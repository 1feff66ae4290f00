// Scripted run, not a test: the store and its live loop against a runtime whose every read
// takes 0.1, 1.5 or 3.5 s while the crew moves (two events every 4 s, as the stand-in's crew
// at speed 1), on simulated time. The page opens at four points of the crew's 4 s step. Prints,
// per read time, when the board's plans were first shown (median and latest of the four) and
// how many requests went out in the first minute (mean).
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

async function run(readMs: number, crewOffsetMs: number): Promise<Run> {
  setActivePinia(createPinia())
  const store = useRuntimeStore()
  let requests = 0
  let plansRequests = 0
  store.setRuntimePort(
    new Proxy({} as RuntimeClient, {
      get: (_t, method: string) => () => {
        requests += 1
        if (method === 'plans') plansRequests += 1
        return new Promise((resolve) => setTimeout(() => resolve(answers[method] ?? {}), readMs))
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
  // The board's own read as it mounts, and the loop as the shell mounts.
  void store.refreshPlans()
  void live.start()
  store.currentPlanId = 'EP-0001'

  let firstPlansMs: number | null = null
  let opened = false
  for (let at = 0; at < minuteMs; at += stepMs) {
    if (!opened && listeners.size > 0) {
      opened = true
      source.onopen?.(new Event('open'))
    }
    if (opened && at % crewStepMs === crewOffsetMs) {
      listeners.get('phase.decision')?.()
      listeners.get('phase.start')?.()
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
    for (const offset of [500, 1_500, 2_500, 3_500]) runs.push(await run(readMs, offset))
    // Never shown sorts last.
    const first = runs.map((r) => r.firstPlansMs ?? Infinity).sort((a, b) => a - b)
    const shown = (ms: number) => seconds(Number.isFinite(ms) ? ms : null)
    const mean = (pick: (r: Run) => number) => Math.round(runs.reduce((sum, r) => sum + pick(r), 0) / runs.length)
    lines.push(
      `| ${(readMs / 1000).toFixed(1)} s | ${shown((first[1]! + first[2]!) / 2)} | ${shown(first[3]!)} | ${mean((r) => r.requests)} | ${mean((r) => r.plansRequests)} |`,
    )
  }
  vi.useRealTimers()
})

afterAll(() => {
  console.log(
    ['| read time | first plans, median | first plans, latest | requests per minute | of them /plans |', '|---|---|---|---|---|', ...lines].join('\n'),
  )
})
