// Strict checks written from the API's record tables, independent of the
// interface's own decoders: a missing or ill-typed field is an error.
export type Check = (value: unknown, path: string, errors: string[]) => void

const typeOf = (v: unknown) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v)

export const text: Check = (v, p, e) => {
  if (typeof v !== 'string') e.push(`${p}: want text, got ${typeOf(v)}`)
}
export const num: Check = (v, p, e) => {
  if (typeof v !== 'number' || !Number.isFinite(v)) e.push(`${p}: want finite number, got ${typeOf(v)}`)
}
export const int: Check = (v, p, e) => {
  if (typeof v !== 'number' || !Number.isInteger(v)) e.push(`${p}: want integer, got ${JSON.stringify(v)}`)
}
export const flag: Check = (v, p, e) => {
  if (typeof v !== 'boolean') e.push(`${p}: want flag, got ${typeOf(v)}`)
}
export const exactly =
  (want: unknown): Check =>
  (v, p, e) => {
    if (v !== want) e.push(`${p}: want ${JSON.stringify(want)}, got ${JSON.stringify(v)}`)
  }
export const oneOf =
  (values: readonly string[]): Check =>
  (v, p, e) => {
    if (typeof v !== 'string' || !values.includes(v)) e.push(`${p}: ${JSON.stringify(v)} not in ${values.join('|')}`)
  }
export const nullable =
  (inner: Check): Check =>
  (v, p, e) => {
    if (v !== null) inner(v, p, e)
  }
export const list =
  (inner: Check): Check =>
  (v, p, e) => {
    if (!Array.isArray(v)) e.push(`${p}: want list, got ${typeOf(v)}`)
    else v.forEach((x, i) => inner(x, `${p}[${i}]`, e))
  }

// Field markers: a plain check is required; `optional` must be absent or valid
// (null is not allowed); `present` must exist even when its check allows null.
const OPTIONAL = Symbol('optional')
type Field = Check | { [OPTIONAL]: Check }
export const optional = (inner: Check): Field => ({ [OPTIONAL]: inner })

export const record =
  (fields: Record<string, Field>): Check =>
  (v, p, e) => {
    if (typeof v !== 'object' || v === null || Array.isArray(v)) {
      e.push(`${p}: want record, got ${typeOf(v)}`)
      return
    }
    const obj = v as Record<string, unknown>
    for (const [name, field] of Object.entries(fields)) {
      if (typeof field === 'function') {
        if (!(name in obj)) e.push(`${p}.${name}: missing`)
        else field(obj[name], `${p}.${name}`, e)
      } else if (name in obj) {
        field[OPTIONAL](obj[name], `${p}.${name}`, e)
      }
    }
  }

export function problems(check: Check, value: unknown): string[] {
  const errors: string[] = []
  check(value, '$', errors)
  return errors
}

// Records of the runtime API.
export const planStatuses = ['draft', 'ready', 'in-flight', 'halted', 'done', 'blocked', 'abandoned']
export const runtimeStates = ['idle', 'running', 'paused', 'shutting-down']

export const RuntimeStatus = record({
  state: oneOf(runtimeStates),
  runtime_version: text,
  current_plan: optional(text),
  current_phase: optional(text),
  started_at: optional(text),
})
const RoomState = record({
  active: list(text),
  queued: list(text),
  deferred: list(text),
  deactivated: list(record({ role: text, at: text, artifact: text })),
})
const planCommon = {
  plan_id: text,
  title: text,
  status: oneOf(planStatuses),
  // An absent phase reads as null; anything but text or null is malformed.
  // The runtime always sends phase, null when none.
  phase: nullable(text),
  module: optional(text),
  touches: list(text),
  revision: text,
  room: RoomState,
}
export const PlanSummary = record({ ...planCommon, decisions: list(text) })
export const PlanDecision = record({
  decision_id: text,
  phase: text,
  decided_at: text,
  deciding_role: text,
  provider: optional(text),
  model: optional(text),
  backend: optional(text),
})
export const PlanDetail = record({ ...planCommon, body: text, decisions: list(PlanDecision) })
const decisionCommon = {
  decision_id: text,
  plan_id: text,
  phase: text,
  decided_at: text,
  deciding_role: text,
  supersedes: optional(text),
  provider: optional(text),
  model: optional(text),
  backend: optional(text),
}
export const DecisionSummary = record(decisionCommon)
export const DecisionDetail = record({ ...decisionCommon, body: text, runtime_version: text })
export const HaltNotice = record({
  filename: text,
  filePath: text,
  guardrail: text,
  plan_id: text,
  evidence: text,
  recommended: text,
  resume_command: text,
  written_at: text,
})
export const OkAnswer = record({ ok: exactly(true) })
const TargetFileEntry = { path: text, size: num, mtime: text, contentType: text }
export const TargetListing = record({ root: text, files: list(record(TargetFileEntry)) })
export const TargetFileContent = record({ ...TargetFileEntry, content: text })
export const TargetRunResult = record({
  path: text,
  cmd: text,
  exitCode: nullable(int),
  signal: nullable(text),
  durationMs: num,
  stdout: text,
  stderr: text,
  truncated: flag,
})
export const SystemResources = record({
  cpuPct: num,
  loadavg: list(num),
  memUsedMb: num,
  memTotalMb: num,
  cpus: num,
  gpu: optional(record({ name: text, memUsedMb: optional(num), memTotalMb: optional(num) })),
})
export const ProviderStatus = record({
  active: nullable(record({ provider: text, model: text, backend: text })),
  providers: list(record({ id: text, label: text, model: text, available: flag, detail: text })),
})
export const LaunchChecks = record({
  warmup: record({
    state: oneOf(['disabled', 'unsupported', 'no-model', 'pending', 'ready', 'failed']),
    model: nullable(text),
    startedAt: nullable(text),
    completedAt: nullable(text),
    durationMs: nullable(num),
    reason: nullable(text),
  }),
  nodes: record({
    registered: num,
    reachable: num,
    checkedAt: nullable(text),
    entries: list(record({ address: text, reachable: nullable(flag), advertisedMaxTier: nullable(text), reason: nullable(text) })),
  }),
  update: record({
    state: oneOf(['disabled', 'throttled', 'checking', 'up-to-date', 'updated', 'failed']),
    current: nullable(text),
    target: nullable(text),
    checkedAt: nullable(text),
    reason: nullable(text),
  }),
  codebaseSummary: record({
    state: oneOf(['skipped', 'reading', 'summarizing', 'done', 'failed']),
    checkedAt: nullable(text),
    reason: nullable(text),
  }),
})
export const GenerateResult = record({ plan_id: text, title: text, status: oneOf(planStatuses), source: oneOf(['model', 'template']) })
// Failed answers: a JSON body whose `error` and `detail` are texts.
export const ErrorBody = record({ error: text, detail: text })
// The CI records are the interface's (ui/src/ci/records.ts): test/ci-wire.test.ts checks them.
