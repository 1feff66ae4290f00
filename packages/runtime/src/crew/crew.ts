// The simulated crew. On each tick the in-flight plan moves one step through
// its phases (each step leaves a decision), the next ready plan is picked when
// none is in flight, and some phases trip a guardrail that halts the plan
// until it is resumed. Every change is saved and announced on the event stream.
import { messageOf, report } from '../diagnostics.js'
import type { EventHub } from '../events/hub.js'
import { decisionId, planId, type Decision, type Plan } from '../state/model.js'
import type { Draft, Store } from '../state/store.js'
import { runtimeVersion } from '../version.js'
import { crewRoles, roleForPhase } from './roles.js'
import { decisionBody, guardrailText, haltFileText } from './templates.js'
import type { CrewWorkspace } from './workspace.js'

export type OrchestratorState = 'idle' | 'running' | 'paused' | 'shutting-down'

export interface CrewOptions {
  // Ticks per base period (4 s); 0 stops the timer (tests step by hand).
  speed: number
  provider: { provider: string; model: string; backend: string }
  // Where the build phase leaves its sample work; null without --apply.
  workspace: CrewWorkspace | null
}

export type ResumeResult = 'resumed' | 'not-found' | 'not-halted'

const basePeriodMs = 4000
// The timer never fires more often than this, whatever the speed.
export const minStepMs = 50
export const stepPeriodMs = (speed: number) => Math.max(minStepMs, basePeriodMs / speed)

export class Crew {
  state: OrchestratorState = 'running'
  private timer: NodeJS.Timeout | null = null
  private queue: Promise<unknown> = Promise.resolve()
  private readonly directions = new Map<string, string>()

  constructor(
    private readonly store: Store,
    private readonly hub: EventHub,
    private readonly options: CrewOptions,
  ) {}

  async start(): Promise<void> {
    if (this.store.fresh && this.store.plans.length === 0) await this.serialized(() => this.commit((s, after) => this.seed(s, after)))
    this.hub.publish('orchestrator.started', { state: this.state })
    if (this.options.speed > 0) {
      this.timer = setInterval(() => void this.step(), stepPeriodMs(this.options.speed))
      this.timer.unref()
    }
  }

  stop(): Promise<void> {
    if (this.timer) clearInterval(this.timer)
    this.timer = null
    this.state = 'shutting-down'
    return this.serialized(async () => undefined)
  }

  currentPlan(): Plan | undefined {
    return this.store.plans.find((p) => p.status === 'in-flight') ?? this.store.plans.find((p) => p.status === 'halted')
  }

  // One move of the crew. Steps never overlap.
  step(): Promise<void> {
    return this.serialized(() => this.commit((s, after) => this.advance(s, after)))
  }

  pause(): Promise<void> {
    return this.serialized(async () => {
      if (this.state === 'shutting-down') return
      this.state = 'paused'
      this.hub.publish('orchestrator.paused', { state: this.state })
    })
  }

  resume(id: string, direction: string | undefined): Promise<ResumeResult> {
    return this.serialized(() =>
      this.commit((s, after): ResumeResult => {
        const plan = s.plan(id)
        if (plan === undefined) return 'not-found'
        if (plan.status !== 'halted') return 'not-halted'
        plan.status = 'in-flight'
        this.bump(plan)
        s.removeHalt(plan.plan_id)
        after(() => {
          if (direction !== undefined && direction.trim() !== '') this.directions.set(plan.plan_id, direction)
          this.hub.publish('plan.resumed', { plan_id: plan.plan_id, phase: plan.phase })
          if (this.state === 'paused' || this.state === 'idle') {
            this.state = 'running'
            this.hub.publish('orchestrator.started', { state: this.state })
          }
        })
        return 'resumed'
      }),
    )
  }

  generate(idea: string): Promise<Plan> {
    return this.serialized(() =>
      this.commit((s, after) => {
        const plan = newPlan(s.takePlanNumber(), titleFromIdea(idea), 'ready', idea)
        s.addPlan(plan)
        after(() => {
          this.hub.publish('plan.generated', { plan_id: plan.plan_id, title: plan.title })
          this.wake()
        })
        return plan
      }),
    )
  }

  private serialized<T>(work: () => Promise<T>): Promise<T> {
    const run = this.queue.then(work, work)
    this.queue = run.catch((err: unknown) => {
      report(`crew step failed: ${messageOf(err)}`)
    })
    return run
  }

  // A move is made on a draft of the state; what it announces and changes in memory besides
  // (`after`) happens only once the draft is saved, so a move that cannot be saved never was.
  private async commit<T>(work: (s: Draft, after: (effect: () => void) => void) => T | Promise<T>): Promise<T> {
    const effects: (() => void)[] = []
    const result = await this.store.change((s) => work(s, (effect) => effects.push(effect)))
    for (const effect of effects) effect()
    return result
  }

  private async advance(s: Draft, after: (effect: () => void) => void): Promise<void> {
    if (this.state === 'paused' || this.state === 'shutting-down') return
    const plan = s.plans.find((p) => p.status === 'in-flight')
    if (plan === undefined) {
      const next = s.plans.find((p) => p.status === 'ready')
      if (next === undefined) {
        after(() => {
          if (this.state === 'idle') return
          this.state = 'idle'
          this.hub.publish('orchestrator.idle', { state: this.state })
        })
        return
      }
      next.status = 'in-flight'
      this.enterPhase(next, next.phases[0])
      after(() => {
        this.wake()
        this.hub.publish('plan.picked', { plan_id: next.plan_id })
        this.hub.publish('phase.start', { plan_id: next.plan_id, phase: next.phase })
      })
      return
    }
    after(() => this.wake())
    const phase = plan.phase ?? plan.phases[0]
    const guardrail = plan.trips[phase]
    if (guardrail !== undefined) {
      delete plan.trips[phase]
      this.halt(s, plan, phase, guardrail, after)
      return
    }
    const decision = this.decide(s, plan, phase, after)
    if (phase === 'build') await this.options.workspace?.write(plan)
    const next = plan.phases[plan.phases.indexOf(phase) + 1]
    if (next === undefined) {
      plan.status = 'done'
      plan.phase = null
      plan.room.active = []
      plan.room.queued = []
    } else {
      this.enterPhase(plan, next)
    }
    after(() => {
      this.hub.publish('phase.decision', { plan_id: plan.plan_id, decision_id: decision.decision_id, phase })
      if (next === undefined) this.hub.publish('plan.done', { plan_id: plan.plan_id })
      else this.hub.publish('phase.start', { plan_id: plan.plan_id, phase: next })
    })
  }

  // Leaving idle is announced like a start, so the interface reads the status again.
  private wake(): void {
    if (this.state !== 'idle') return
    this.state = 'running'
    this.hub.publish('orchestrator.started', { state: this.state })
  }

  private enterPhase(plan: Plan, phase: string): void {
    plan.phase = phase
    const later = plan.phases.slice(plan.phases.indexOf(phase) + 1)
    plan.room.active = [roleForPhase(phase)?.role ?? phase]
    plan.room.queued = later.slice(0, 2).map((p) => roleForPhase(p)?.role ?? p)
    this.bump(plan)
  }

  private decide(s: Draft, plan: Plan, phase: string, after: (effect: () => void) => void, at = new Date().toISOString()): Decision {
    const role = roleForPhase(phase)?.role ?? phase
    const id = decisionId(s.takeDecisionNumber())
    const direction = this.directions.get(plan.plan_id)
    after(() => this.directions.delete(plan.plan_id))
    const decision: Decision = {
      decision_id: id,
      plan_id: plan.plan_id,
      phase,
      decided_at: at,
      deciding_role: role,
      ...this.options.provider,
      // The simulated checks always pass: the build ran its verification command, and
      // quality confirmed it.
      ...(phase === 'build' || phase === 'quality' ? { verification: 'command-passed' } : {}),
      body: decisionBody({ decisionId: id, planId: plan.plan_id, title: plan.title, phase, direction }),
      runtime_version: runtimeVersion,
    }
    s.addDecision(decision)
    plan.decisions.push(id)
    plan.room.active = plan.room.active.filter((r) => r !== role)
    plan.room.deactivated.push({ role, at, artifact: `decisions/${id}-${phase}.md` })
    this.bump(plan)
    return decision
  }

  private halt(s: Draft, plan: Plan, phase: string, guardrail: string, after: (effect: () => void) => void): void {
    plan.status = 'halted'
    this.bump(plan)
    const writtenAt = new Date().toISOString()
    const resumeCommand = `/resume ${plan.plan_id}`
    const text = guardrailText(guardrail)
    s.addHalt(
      {
        filename: `HALT-${guardrail}-${plan.plan_id}.md`,
        guardrail,
        plan_id: plan.plan_id,
        evidence: text.evidence,
        recommended: text.recommended,
        resume_command: resumeCommand,
        written_at: writtenAt,
      },
      haltFileText({ planId: plan.plan_id, title: plan.title, guardrail, phase, writtenAt, resumeCommand }),
    )
    after(() => {
      this.hub.publish('phase.guardrail-trip', { plan_id: plan.plan_id, phase, guardrail })
      this.hub.publish('plan.halted', { plan_id: plan.plan_id, guardrail })
    })
  }

  private bump(plan: Plan): void {
    const n = Number(plan.revision.replace(/^r/, '')) || 0
    plan.revision = `r${n + 1}`
  }

  // A fresh blueprint starts with a small history so every screen has something to show.
  private async seed(s: Draft, after: (effect: () => void) => void): Promise<void> {
    const hour = 3600_000
    const seeds: { title: string; module: string; touches: string[]; skip: string[]; upTo: string | null; status: Plan['status']; trip?: string }[] = [
      { title: 'Sign-in with email links', module: 'auth', touches: ['src/auth/login.ts', 'src/auth/mailer.ts'], skip: [], upTo: null, status: 'done' },
      { title: 'Export reports as CSV', module: 'reports', touches: ['src/reports/export.ts'], skip: ['design'], upTo: 'build', status: 'in-flight' },
      { title: 'Rate-limit the public API', module: 'api', touches: ['src/api/limits.ts', 'src/api/server.ts'], skip: ['design'], upTo: 'feasibility', status: 'halted', trip: 'budget' },
      { title: 'Dark mode for the dashboard', module: 'ui', touches: ['src/ui/theme.css'], skip: [], upTo: 'triage', status: 'ready' },
      { title: 'Audit log retention', module: 'audit', touches: [], skip: ['design'], upTo: 'triage', status: 'draft' },
    ]
    let clock = Date.now() - seeds.length * 6 * hour
    for (const seed of seeds) {
      const n = s.takePlanNumber()
      const plan = newPlan(n, seed.title, seed.status, seed.title, seed.skip, new Date(clock).toISOString())
      plan.module = seed.module
      plan.touches = seed.touches
      plan.trips = {}
      s.addPlan(plan)
      if (seed.status === 'done' || seed.status === 'in-flight' || seed.status === 'halted') {
        const stopAt = seed.upTo === null ? plan.phases.length : plan.phases.indexOf(seed.upTo)
        for (const phase of plan.phases.slice(0, stopAt)) {
          clock += 20 * 60_000
          this.decide(s, plan, phase, after, new Date(clock).toISOString())
        }
        if (seed.upTo === null) {
          plan.phase = null
          plan.room.active = []
          plan.room.queued = []
        } else {
          this.enterPhase(plan, seed.upTo)
        }
      }
      if (plan.room.deactivated.some((d) => d.role === 'FB')) await this.options.workspace?.write(plan)
      if (seed.trip !== undefined && seed.upTo !== null) this.halt(s, plan, seed.upTo, seed.trip, after)
      clock += 2 * hour
    }
  }
}

export function newPlan(
  n: number,
  title: string,
  status: Plan['status'],
  idea: string,
  skip: string[] = n % 2 === 1 ? [] : ['design'],
  createdAt = new Date().toISOString(),
): Plan {
  const phases = crewRoles.map((r) => r.phase).filter((p) => !skip.includes(p))
  const trips: Record<string, string> = {}
  if (n % 2 === 0) trips.feasibility = 'budget'
  if (n % 3 === 0) trips.quality = 'review'
  return {
    plan_id: planId(n),
    title,
    status,
    phase: null,
    touches: [],
    revision: 'r1',
    room: {
      active: [],
      queued: phases.slice(0, 2).map((p) => roleForPhase(p)?.role ?? p),
      deferred: crewRoles.filter((r) => skip.includes(r.phase)).map((r) => r.role),
      deactivated: [],
    },
    decisions: [],
    body: `# ${title}\n\n${idea}\n`,
    phases,
    created_at: createdAt,
    trips,
  }
}

function titleFromIdea(idea: string): string {
  const firstLine = idea.trim().split('\n')[0].trim()
  const title = firstLine.length > 80 ? `${firstLine.slice(0, 79).trimEnd()}…` : firstLine
  return title.charAt(0).toUpperCase() + title.slice(1)
}
