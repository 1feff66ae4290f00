// The CI records as they cross the wire (camelCase JSON), defined once for
// both ends: the stand-in builds its answers from these types, the web
// interface's screens read them through the same types (ui/src/ci/records.ts
// re-exports them), and `problemsOf` checks a live answer against the very
// definitions the types come from. The interface uses answers as received
// and never runs these checks itself.
//
// "Optional" means the screens test for presence; every other member must be
// present. This file imports nothing, so both builds can compile it.

export type Check<T> = ((value: unknown, path: string, errors: string[]) => void) & { readonly __type?: T }
interface Optional<T> {
  readonly optional: Check<T>
}
type Field = Check<unknown> | Optional<unknown>
type Shape = Record<string, Field>
type Flat<T> = { [K in keyof T]: T[K] }
type RecordOf<S extends Shape> = Flat<
  { [K in keyof S as S[K] extends Optional<unknown> ? never : K]: S[K] extends Check<infer T> ? T : never } & {
    [K in keyof S as S[K] extends Optional<unknown> ? K : never]?: S[K] extends Optional<infer T> ? T : never
  }
>
export type Infer<C> = C extends Check<infer T> ? T : never

const typeOf = (v: unknown) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v)

const text: Check<string> = (v, p, e) => {
  if (typeof v !== 'string') e.push(`${p}: want text, got ${typeOf(v)}`)
}
const int: Check<number> = (v, p, e) => {
  if (typeof v !== 'number' || !Number.isInteger(v)) e.push(`${p}: want integer, got ${JSON.stringify(v)}`)
}
const positive: Check<number> = (v, p, e) => {
  if (typeof v !== 'number' || !Number.isInteger(v) || v <= 0) e.push(`${p}: want positive integer, got ${JSON.stringify(v)}`)
}
const num: Check<number> = (v, p, e) => {
  if (typeof v !== 'number' || !Number.isFinite(v)) e.push(`${p}: want number, got ${typeOf(v)}`)
}
const flag: Check<boolean> = (v, p, e) => {
  if (typeof v !== 'boolean') e.push(`${p}: want flag, got ${typeOf(v)}`)
}
const exactly =
  <const V>(want: V): Check<V> =>
  (v, p, e) => {
    if (v !== want) e.push(`${p}: want ${JSON.stringify(want)}, got ${JSON.stringify(v)}`)
  }
const oneOf =
  <const V extends string>(...values: V[]): Check<V> =>
  (v, p, e) => {
    if (typeof v !== 'string' || !(values as string[]).includes(v)) e.push(`${p}: ${JSON.stringify(v)} not in ${values.join('|')}`)
  }
const nullable =
  <T>(inner: Check<T>): Check<T | null> =>
  (v, p, e) => {
    if (v !== null) inner(v, p, e)
  }
const list =
  <T>(inner: Check<T>): Check<T[]> =>
  (v, p, e) => {
    if (!Array.isArray(v)) e.push(`${p}: want list, got ${typeOf(v)}`)
    else v.forEach((x, i) => inner(x, `${p}[${i}]`, e))
  }
// Absent or valid; null is not a value here.
const optional = <T>(inner: Check<T>): Optional<T> => ({ optional: inner })

// A member that the definition does not name is an error as well.
const record =
  <S extends Shape>(shape: S): Check<RecordOf<S>> =>
  (v, p, e) => {
    if (typeof v !== 'object' || v === null || Array.isArray(v)) {
      e.push(`${p}: want record, got ${typeOf(v)}`)
      return
    }
    const obj = v as Record<string, unknown>
    for (const [name, field] of Object.entries(shape)) {
      if (typeof field === 'function') {
        if (!(name in obj)) e.push(`${p}.${name}: missing`)
        else field(obj[name], `${p}.${name}`, e)
      } else if (name in obj) {
        field.optional(obj[name], `${p}.${name}`, e)
      }
    }
    for (const name of Object.keys(obj)) if (!(name in shape)) e.push(`${p}.${name}: not in the definition`)
  }

export const problemsOf = <T>(check: Check<T>, value: unknown, path = '$'): string[] => {
  const errors: string[] = []
  check(value, path, errors)
  return errors
}

/** `line` absent or 0 means no line. */
export const CiLocation = record({ path: text, line: optional(int) })
export type CiLocation = Infer<typeof CiLocation>

/** `scope` "local-validation" validates local checks only; any other scope is workflow coverage. */
export const CiCoverage = record({ scope: text, state: text, uncoveredSourceRequirements: list(text) })
export type CiCoverage = Infer<typeof CiCoverage>

export const CiFinding = record({ id: text, disposition: text, requirement: text, detail: text, location: CiLocation })
export type CiFinding = Infer<typeof CiFinding>

/**
 * `kind` is "run", "adapter", or another kind the screens call unsupported; `command` belongs to
 * run steps, `actionRef` to the others. `artifact`: an upload step's project file, which a local
 * run records as the job's artifact (the screens do not read it).
 */
export const CiStep = record({
  id: text,
  name: text,
  kind: text,
  command: optional(text),
  actionRef: optional(text),
  location: CiLocation,
  artifact: optional(record({ name: text, path: text })),
})
export type CiStep = Infer<typeof CiStep>

/** `disposition` "supported" marks a job that can run on this machine. */
export const CiJob = record({
  id: text,
  name: text,
  disposition: text,
  needs: list(text),
  environment: record({ hostOs: text, shell: text, workingDirectory: text }),
  resources: record({ cpuUnits: num, memoryMiB: num, exclusiveKeys: list(text) }),
  steps: list(CiStep),
})
export type CiJob = Infer<typeof CiJob>

/** Source `kind`: "actions", "explicit", or another kind for a local validation candidate. */
export const CiPipeline = record({
  pipelineId: text,
  projectId: text,
  name: text,
  source: record({ kind: text, locations: list(CiLocation), sourceDigest: text }),
  coverage: CiCoverage,
  jobs: list(CiJob),
  findings: list(CiFinding),
})
export type CiPipeline = Infer<typeof CiPipeline>

export const CiChoice = record({ id: text, detail: text, location: CiLocation })
export type CiChoice = Infer<typeof CiChoice>

export const CiInspection = record({
  project: record({ projectId: text, displayName: text, root: text, unresolvedChoices: list(CiChoice) }),
  pipelines: list(CiPipeline),
})
export type CiInspection = Infer<typeof CiInspection>

/** `commitSha` null means the working tree only; a preview's scope also lists the paths. */
export const CiSnapshot = record({
  commitSha: nullable(text),
  includesWorkingChanges: flag,
  digest: text,
  includedPaths: optional(list(text)),
  excludedPaths: optional(list(text)),
})
export type CiSnapshot = Infer<typeof CiSnapshot>

export const CiBudget = record({ maxJobs: positive, cpuUnits: positive, memoryMiB: positive })
export type CiBudget = Infer<typeof CiBudget>

/** Only `state` "ready" can run. */
export const CiPreview = record({
  project: record({ projectId: text }),
  pipeline: CiPipeline,
  state: text,
  previewDigest: text,
  snapshotScope: CiSnapshot,
  budget: CiBudget,
  missingTrust: flag,
  missingCredentialBindingIds: list(text),
  capability: record({ hostOs: text, architecture: text, findings: list(CiFinding) }),
  priorPlanDiff: optional(text),
})
export type CiPreview = Infer<typeof CiPreview>

export const CiPreviewOptions = record({
  includeWorkingChanges: flag,
  packageManager: optional(oneOf('npm', 'pnpm')),
  budget: optional(record({ cpuUnits: positive, maxJobs: positive, memoryMiB: positive })),
})
export type CiPreviewOptions = Infer<typeof CiPreviewOptions>

export const CiStartRequest = record({
  projectId: text,
  pipelineId: text,
  previewDigest: text,
  sourceDigest: text,
  idempotencyKey: text,
  retryOfAttemptId: optional(text),
  trustProject: exactly(true),
})
export type CiStartRequest = Infer<typeof CiStartRequest>

export const CiStartResult = record({ projectId: text, attemptId: text })
export type CiStartResult = Infer<typeof CiStartResult>

export const CiExit = record({ exitCode: nullable(int), signal: nullable(text), reason: nullable(text) })
export type CiExit = Infer<typeof CiExit>

export const CiStepAttempt = record({ stepId: text, state: text, exit: optional(CiExit) })
export type CiStepAttempt = Infer<typeof CiStepAttempt>

export const CiArtifact = record({ artifactId: text, name: text, sizeBytes: int, digest: text })
export type CiArtifact = Infer<typeof CiArtifact>

/** `lastLogCursor`: the log position after the job's latest output. */
export const CiJobAttempt = record({
  jobAttemptId: text,
  jobId: text,
  state: text,
  waitReason: optional(record({ kind: text, detail: text })),
  exit: optional(CiExit),
  steps: list(CiStepAttempt),
  artifacts: list(CiArtifact),
  lastLogCursor: nullable(text),
  reusedFromAttemptId: optional(text),
})
export type CiJobAttempt = Infer<typeof CiJobAttempt>

/** `state` "queued" and "running" are the unfinished states. */
export const CiAttempt = record({
  projectId: text,
  attemptId: text,
  pipelineId: text,
  state: text,
  cancellable: flag,
  coverage: CiCoverage,
  snapshot: CiSnapshot,
  createdAt: text,
  startedAt: optional(text),
  endedAt: optional(text),
  retryOfAttemptId: optional(text),
  jobs: list(CiJobAttempt),
  pipeline: CiPipeline,
})
export type CiAttempt = Infer<typeof CiAttempt>

export const CiLogEntry = record({ stream: text, text })
export type CiLogEntry = Infer<typeof CiLogEntry>

/** `nextCursor` null means the end; `omittedBefore`: output before this page was dropped. */
export const CiLogPage = record({ entries: list(CiLogEntry), hasMore: flag, nextCursor: nullable(text), omittedBefore: optional(flag) })
export type CiLogPage = Infer<typeof CiLogPage>

export const CiAttemptList = list(CiAttempt)
