// CI records exactly as the interface receives them (camelCase).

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

export interface CiStep {
  id: string
  name: string
  kind: 'run' | 'adapter' | 'unsupported'
  command?: string
  actionRef?: string
  location: CiLocation
  // An upload step: the project file a local run records as the job's artifact.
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
}

export interface CiBudget {
  maxJobs: number
  cpuUnits: number
  memoryMiB: number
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

export interface CiJobAttempt {
  jobAttemptId: string
  jobId: string
  state: string
  waitReason?: { kind: string; detail: string }
  exit?: CiExit
  steps: CiStepAttempt[]
  artifacts: { artifactId: string; name: string; sizeBytes: number; digest: string }[]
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
