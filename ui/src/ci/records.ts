// CI payloads as the runtime's CI API sends them (camelCase). The screens use them as
// received (ciApi runs no decoder); the decoders define what a well-formed answer carries,
// the types are inferred from them, and the stand-in's contract test runs every kind of live
// CI answer through them. "Optional" members are tested for presence by the screens.
import {
  INVALID,
  flag,
  integer,
  listOf,
  literal,
  nullable,
  number,
  oneOf,
  optional,
  record,
  text,
  type Decoder,
  type Infer,
} from '../api/decode'

const positiveInteger: Decoder<number> = (v) =>
  typeof v === 'number' && Number.isInteger(v) && v > 0 ? v : INVALID
const textList = listOf(text)

/** `line` absent or 0 means no line. */
export const decodeCiLocation = record({ path: text, line: optional(integer) })
export type CiLocation = Infer<typeof decodeCiLocation>

/** `scope` "local-validation" validates local checks only; any other scope is workflow coverage. */
export const decodeCiCoverage = record({
  scope: text,
  state: text,
  uncoveredSourceRequirements: textList,
})
export type CiCoverage = Infer<typeof decodeCiCoverage>

export const decodeCiFinding = record({
  id: text,
  disposition: text,
  requirement: text,
  detail: text,
  location: decodeCiLocation,
})
export type CiFinding = Infer<typeof decodeCiFinding>

/**
 * `kind` is "run", "adapter", or another kind the screens call unsupported; `command` belongs to
 * run steps, `actionRef` to the others. `artifact`: an upload step's project file, which a local
 * run records as the job's artifact (the screens do not read it).
 */
export const decodeCiStep = record({
  id: text,
  name: text,
  kind: text,
  command: optional(text),
  actionRef: optional(text),
  location: decodeCiLocation,
  artifact: optional(record({ name: text, path: text })),
})
export type CiStep = Infer<typeof decodeCiStep>

/** `disposition` "supported" marks a job that can run on this machine. */
export const decodeCiJob = record({
  id: text,
  name: text,
  disposition: text,
  needs: textList,
  environment: record({ hostOs: text, shell: text, workingDirectory: text }),
  resources: record({ cpuUnits: number, memoryMiB: number, exclusiveKeys: textList }),
  steps: listOf(decodeCiStep),
})
export type CiJob = Infer<typeof decodeCiJob>

/** Source `kind`: "actions", "explicit", or another kind for a local validation candidate. */
export const decodeCiPipeline = record({
  pipelineId: text,
  projectId: text,
  name: text,
  source: record({ kind: text, locations: listOf(decodeCiLocation), sourceDigest: text }),
  coverage: decodeCiCoverage,
  jobs: listOf(decodeCiJob),
  findings: listOf(decodeCiFinding),
})
export type CiPipeline = Infer<typeof decodeCiPipeline>

export const decodeCiChoice = record({ id: text, detail: text, location: decodeCiLocation })
export type CiChoice = Infer<typeof decodeCiChoice>

export const decodeCiInspection = record({
  project: record({
    projectId: text,
    displayName: text,
    root: text,
    unresolvedChoices: listOf(decodeCiChoice),
  }),
  pipelines: listOf(decodeCiPipeline),
})
export type CiInspection = Infer<typeof decodeCiInspection>

/** `commitSha` null means the working tree only; a preview's scope also lists the paths. */
export const decodeCiSnapshot = record({
  commitSha: nullable(text),
  includesWorkingChanges: flag,
  digest: text,
  includedPaths: optional(textList),
  excludedPaths: optional(textList),
})
export type CiSnapshot = Infer<typeof decodeCiSnapshot>

export const decodeCiBudget = record({
  maxJobs: positiveInteger,
  cpuUnits: positiveInteger,
  memoryMiB: positiveInteger,
})
export type CiBudget = Infer<typeof decodeCiBudget>

/** Only `state` "ready" can run. */
export const decodeCiPreview = record({
  project: record({ projectId: text }),
  pipeline: decodeCiPipeline,
  state: text,
  previewDigest: text,
  snapshotScope: decodeCiSnapshot,
  budget: decodeCiBudget,
  missingTrust: flag,
  missingCredentialBindingIds: textList,
  capability: record({ hostOs: text, architecture: text, findings: listOf(decodeCiFinding) }),
  priorPlanDiff: optional(text),
})
export type CiPreview = Infer<typeof decodeCiPreview>

export const decodeCiPreviewOptions = record({
  includeWorkingChanges: flag,
  packageManager: optional(oneOf(['npm', 'pnpm'] as const)),
  budget: optional(
    record({ cpuUnits: positiveInteger, maxJobs: positiveInteger, memoryMiB: positiveInteger }),
  ),
})
export type CiPreviewOptions = Infer<typeof decodeCiPreviewOptions>

export const decodeCiStartRequest = record({
  projectId: text,
  pipelineId: text,
  previewDigest: text,
  sourceDigest: text,
  idempotencyKey: text,
  retryOfAttemptId: optional(text),
  trustProject: literal(true),
})
export type CiStartRequest = Infer<typeof decodeCiStartRequest>

export const decodeCiStartResult = record({ projectId: text, attemptId: text })
export type CiStartResult = Infer<typeof decodeCiStartResult>

export const decodeCiExit = record({
  exitCode: nullable(integer),
  signal: nullable(text),
  reason: nullable(text),
})
export type CiExit = Infer<typeof decodeCiExit>

export const decodeCiStepAttempt = record({ stepId: text, state: text, exit: optional(decodeCiExit) })
export type CiStepAttempt = Infer<typeof decodeCiStepAttempt>

export const decodeCiArtifact = record({
  artifactId: text,
  name: text,
  sizeBytes: integer,
  digest: text,
})
export type CiArtifact = Infer<typeof decodeCiArtifact>

/** `lastLogCursor`: the log position after the job's latest output. */
export const decodeCiJobAttempt = record({
  jobAttemptId: text,
  jobId: text,
  state: text,
  waitReason: optional(record({ kind: text, detail: text })),
  exit: optional(decodeCiExit),
  steps: listOf(decodeCiStepAttempt),
  artifacts: listOf(decodeCiArtifact),
  lastLogCursor: nullable(text),
  reusedFromAttemptId: optional(text),
})
export type CiJobAttempt = Infer<typeof decodeCiJobAttempt>

/** `state` "queued" and "running" are the unfinished states. */
export const decodeCiAttempt = record({
  projectId: text,
  attemptId: text,
  pipelineId: text,
  state: text,
  cancellable: flag,
  coverage: decodeCiCoverage,
  snapshot: decodeCiSnapshot,
  createdAt: text,
  startedAt: optional(text),
  endedAt: optional(text),
  retryOfAttemptId: optional(text),
  jobs: listOf(decodeCiJobAttempt),
  pipeline: decodeCiPipeline,
})
export type CiAttempt = Infer<typeof decodeCiAttempt>

export const decodeCiAttemptList = listOf(decodeCiAttempt)

export const decodeCiLogEntry = record({ stream: text, text })
export type CiLogEntry = Infer<typeof decodeCiLogEntry>

/** `nextCursor` null means the end; `omittedBefore`: output before this page was dropped. */
export const decodeCiLogPage = record({
  entries: listOf(decodeCiLogEntry),
  hasMore: flag,
  nextCursor: nullable(text),
  omittedBefore: optional(flag),
})
export type CiLogPage = Infer<typeof decodeCiLogPage>
