// The blueprint's persistent state: plans, decisions and halts in
// .corvane/state.json, halt files in .corvane/halts/. Every change is saved
// at once (one change at a time), so a restart on the same folder carries on.
import { readFile, rename, rm } from 'node:fs/promises'
import { join } from 'node:path'
import type { BlueprintLayout } from '../blueprint/layout.js'
import { messageOf, report } from '../diagnostics.js'
import { removeLeftoverTemps, removeTempsIn, writeFileAtomic } from './atomic-file.js'
import { makeFolder } from './make-folder.js'
import { emptyState, type Decision, type Halt, type PersistedState, type Plan } from './model.js'

// Reads of one version of the state.
export class StateView {
  constructor(protected state: PersistedState) {}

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
}

// The copy one change works on; its plans may be edited in place. Halt files are written or
// removed only when the change is saved.
export class Draft extends StateView {
  readonly haltFiles: { path: string; text: string }[] = []
  readonly haltsGone: string[] = []

  constructor(
    state: PersistedState,
    private readonly haltsDir: string,
  ) {
    super({ ...state, plans: structuredClone(state.plans), decisions: [...state.decisions], halts: [...state.halts] })
  }

  get result(): PersistedState {
    return this.state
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

  addHalt(halt: Omit<Halt, 'filePath'>, fileText: string): Halt {
    const record: Halt = { ...halt, filePath: join(this.haltsDir, halt.filename) }
    this.haltFiles.push({ path: record.filePath, text: fileText })
    this.state.halts = this.state.halts.filter((h) => h.plan_id !== halt.plan_id)
    this.state.halts.push(record)
    return record
  }

  removeHalt(planId: string): void {
    for (const halt of this.state.halts.filter((h) => h.plan_id === planId)) this.haltsGone.push(halt.filePath)
    this.state.halts = this.state.halts.filter((h) => h.plan_id !== planId)
  }
}

export class Store extends StateView {
  private queue: Promise<unknown> = Promise.resolve()
  private written: string

  private constructor(
    readonly layout: BlueprintLayout,
    state: PersistedState,
    readonly fresh: boolean,
  ) {
    super(state)
    this.written = fresh ? '' : serialize(state)
  }

  static async open(layout: BlueprintLayout): Promise<Store> {
    await makeFolder(layout.haltsDir)
    await removeLeftoverTemps(layout.stateFile)
    await removeTempsIn(layout.haltsDir, (target) => /^HALT-.+\.md$/.test(target))
    let text: string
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
    report(`state file unreadable, moved to ${aside}; starting fresh`)
    return new Store(layout, emptyState(), true)
  }

  // Changes run one at a time, each on a copy that is saved and only then taken in: a change
  // that fails, or whose saving fails, leaves the state (in memory and on disk) as it was.
  change<T>(work: (draft: Draft) => T | Promise<T>): Promise<T> {
    const run = this.queue.then(async () => {
      const draft = new Draft(this.state, this.layout.haltsDir)
      const result = await work(draft)
      await this.commit(draft)
      return result
    })
    this.queue = run.catch(() => undefined)
    return run
  }

  private async commit(draft: Draft): Promise<void> {
    const text = serialize(draft.result)
    if (text === this.written && draft.haltFiles.length === 0 && draft.haltsGone.length === 0) return
    const haltsWritten: string[] = []
    try {
      for (const file of draft.haltFiles) {
        await writeFileAtomic(file.path, file.text)
        haltsWritten.push(file.path)
      }
      await writeFileAtomic(this.layout.stateFile, text)
    } catch (err) {
      for (const path of haltsWritten) await rm(path, { force: true }).catch(() => undefined)
      throw err
    }
    this.state = draft.result
    this.written = text
    // Saved without its halt: a halt file left behind would only call the user once more.
    for (const path of draft.haltsGone) {
      await rm(path, { force: true }).catch((err: unknown) => report(`cannot remove ${path}: ${messageOf(err)}`))
    }
  }
}

const serialize = (state: PersistedState) => JSON.stringify(state, null, 2)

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
