// The blueprint's persistent state: plans, decisions and halts in
// .corvane/state.json, halt files in .corvane/halts/. Every change is saved
// at once (serialised), so a restart on the same folder carries on.
import { mkdir, readFile, rename, rm } from 'node:fs/promises'
import { join } from 'node:path'
import type { BlueprintLayout } from '../blueprint/layout.js'
import { removeLeftoverTemps, writeFileAtomic } from './atomic-file.js'
import { emptyState, type Decision, type Halt, type PersistedState, type Plan } from './model.js'

export class Store {
  private saving: Promise<void> = Promise.resolve()

  private constructor(
    readonly layout: BlueprintLayout,
    private state: PersistedState,
    readonly fresh: boolean,
  ) {}

  static async open(layout: BlueprintLayout): Promise<Store> {
    await mkdir(layout.haltsDir, { recursive: true })
    await removeLeftoverTemps(layout.stateFile)
    let text: string | null = null
    try {
      text = await readFile(layout.stateFile, 'utf8')
    } catch {
      return new Store(layout, emptyState(), true)
    }
    const parsed = parseState(text)
    if (parsed !== null) return new Store(layout, parsed, false)
    // Keep an unreadable file aside rather than overwrite it.
    const aside = `${layout.stateFile}.unreadable-${Date.now()}`
    await rename(layout.stateFile, aside)
    process.stderr.write(`corvane-runtime: state file unreadable, moved to ${aside}; starting fresh\n`)
    return new Store(layout, emptyState(), true)
  }

  get plans(): readonly Plan[] {
    return this.state.plans
  }

  get decisions(): readonly Decision[] {
    return this.state.decisions
  }

  get halts(): readonly Halt[] {
    return this.state.halts
  }

  plan(id: string): Plan | undefined {
    return this.state.plans.find((p) => p.plan_id === id)
  }

  decision(id: string): Decision | undefined {
    return this.state.decisions.find((d) => d.decision_id === id)
  }

  haltFor(planId: string): Halt | undefined {
    return this.state.halts.find((h) => h.plan_id === planId)
  }

  takePlanNumber(): number {
    return this.state.next_plan++
  }

  takeDecisionNumber(): number {
    return this.state.next_decision++
  }

  addPlan(plan: Plan): void {
    this.state.plans.push(plan)
  }

  addDecision(decision: Decision): void {
    this.state.decisions.push(decision)
  }

  async addHalt(halt: Omit<Halt, 'filePath'>, fileText: string): Promise<Halt> {
    const record: Halt = { ...halt, filePath: join(this.layout.haltsDir, halt.filename) }
    await writeFileAtomic(record.filePath, fileText)
    this.state.halts = this.state.halts.filter((h) => h.plan_id !== halt.plan_id)
    this.state.halts.push(record)
    return record
  }

  async removeHalt(planId: string): Promise<void> {
    for (const halt of this.state.halts.filter((h) => h.plan_id === planId)) {
      await rm(halt.filePath, { force: true })
    }
    this.state.halts = this.state.halts.filter((h) => h.plan_id !== planId)
  }

  // Resolves once this change (and every earlier one) is on disk.
  save(): Promise<void> {
    const snapshot = JSON.stringify(this.state, null, 2)
    this.saving = this.saving
      .catch(() => undefined)
      .then(() => writeFileAtomic(this.layout.stateFile, snapshot))
    return this.saving
  }
}

function parseState(text: string): PersistedState | null {
  try {
    const value = JSON.parse(text) as Partial<PersistedState>
    if (value.version !== 1 || !Array.isArray(value.plans) || !Array.isArray(value.decisions)) return null
    if (!Array.isArray(value.halts) || typeof value.next_plan !== 'number') return null
    if (typeof value.next_decision !== 'number') return null
    return value as PersistedState
  } catch {
    return null
  }
}
