// The CI records the stand-in writes (camelCase JSON). The interface owns their definition
// (ui/src/ci/records.ts, decoders with the types inferred from them); these are the stand-in's
// own types for what it sends (what it reads has its own types in service.ts), and
// test/ci-wire.test.ts runs every kind of live CI answer through the interface's decoders.
// Optional members are left out when absent.

/** `line` absent or 0 means no line. */
export interface CiLocation {
  path: string
  line?: number
}

export interface CiCoverage {
  scope: string
  state: string
  uncoveredSourceRequirements: string[]
}

export interface CiFinding {
  id: string
  disposition: string
  requirement: string
  detail: string
  location: CiLocation
}

/** `artifact`: an upload step's project file, which a local run records as the job's artifact. */
export interface CiStep {
  id: string
  name: string
  kind: string
  command?: string
  actionRef?: string
  location: CiLocation
  artifact?: { name: string; path: string }
}

export interface CiJob {
  id: string
  name: string
  disposition: string
  needs: string[]
  environment: { hostOs: string; shell: string; workingDirectory: string }
  resources: { cpuUnits: number; memoryMiB: number; exclusiveKeys: string[] }
  steps: CiStep[]
}

export interface CiPipeline {
  pipelineId: string
  projectId: string
  name: string
  source: { kind: string; locations: CiLocation[]; sourceDigest: string }
  coverage: CiCoverage
  jobs: CiJob[]
  findings: CiFinding[]
}

export interface CiChoice {
  id: string
  detail: string
  location: CiLocation
}

export interface CiInspection {
  project: { projectId: string; displayName: string; root: string; unresolvedChoices: CiChoice[] }
  pipelines: CiPipeline[]
}

export interface CiSnapshot {
  commitSha: string | null
  includesWorkingChanges: boolean
  digest: string
  includedPaths?: string[]
  excludedPaths?: string[]
}

export interface CiBudget {
  maxJobs: number
  cpuUnits: number
  memoryMiB: number
}

export interface CiPreview {
  project: { projectId: string }
  pipeline: CiPipeline
  state: string
  previewDigest: string
  snapshotScope: CiSnapshot
  budget: CiBudget
  missingTrust: boolean
  missingCredentialBindingIds: string[]
  capability: { hostOs: string; architecture: string; findings: CiFinding[] }
  priorPlanDiff?: string
}

export interface CiStartResult {
  projectId: string
  attemptId: string
}

export interface CiExit {
  exitCode: number | null
  signal: string | null
  reason: string | null
}

export interface CiStepAttempt {
  stepId: string
  state: string
  exit?: CiExit
}

export interface CiArtifact {
  artifactId: string
  name: string
  sizeBytes: number
  digest: string
}

export interface CiJobAttempt {
  jobAttemptId: string
  jobId: string
  state: string
  waitReason?: { kind: string; detail: string }
  exit?: CiExit
  steps: CiStepAttempt[]
  artifacts: CiArtifact[]
  lastLogCursor: string | null
  reusedFromAttemptId?: string
}

export interface CiAttempt {
  projectId: string
  attemptId: string
  pipelineId: string
  state: string
  cancellable: boolean
  coverage: CiCoverage
  snapshot: CiSnapshot
  createdAt: string
  startedAt?: string
  endedAt?: string
  retryOfAttemptId?: string
  jobs: CiJobAttempt[]
  pipeline: CiPipeline
}

export interface CiLogEntry {
  stream: string
  text: string
}

export interface CiLogPage {
  entries: CiLogEntry[]
  hasMore: boolean
  nextCursor: string | null
  omittedBefore?: boolean
}
