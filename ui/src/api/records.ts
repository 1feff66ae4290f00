// Decoders of the runtime's answers; every payload type is inferred from its decoder.
import {
  absentAs,
  anyOf,
  flag,
  integer,
  keptIf,
  listOf,
  literal,
  map,
  nullable,
  number,
  oneOf,
  optional,
  record,
  text,
  type Infer,
} from './decode'

export const planStatuses = [
  'draft',
  'ready',
  'in-flight',
  'halted',
  'done',
  'blocked',
  'abandoned',
] as const
export const runtimeStates = ['idle', 'running', 'paused', 'shutting-down'] as const
export const warmupStates = [
  'disabled',
  'unsupported',
  'no-model',
  'pending',
  'ready',
  'failed',
] as const
export const updateStates = [
  'disabled',
  'throttled',
  'checking',
  'up-to-date',
  'updated',
  'failed',
] as const
export const summaryStates = ['skipped', 'reading', 'summarizing', 'done', 'failed'] as const

const textList = listOf(text)

export const decodeRuntimeStatus = record({
  state: oneOf(runtimeStates),
  runtime_version: text,
  current_plan: optional(text),
  current_phase: optional(text),
  started_at: optional(text),
})
export type RuntimeStatus = Infer<typeof decodeRuntimeStatus>

export const decodeDeactivatedRole = record({ role: text, at: text, artifact: text })
export const decodeRoomState = record({
  active: textList,
  queued: textList,
  deferred: textList,
  deactivated: listOf(decodeDeactivatedRole),
})
export type RoomState = Infer<typeof decodeRoomState>

const planCoreShape = {
  plan_id: text,
  title: text,
  status: oneOf(planStatuses),
  phase: absentAs(nullable(text), null),
  module: optional(text),
  touches: textList,
  revision: text,
  room: decodeRoomState,
}

export const decodePlanSummary = record({ ...planCoreShape, decisions: textList })
export type PlanSummary = Infer<typeof decodePlanSummary>
export type PlanStatus = PlanSummary['status']
export const decodePlanList = listOf(decodePlanSummary)

export const decodePlanDecision = record({
  decision_id: text,
  phase: text,
  decided_at: text,
  deciding_role: text,
  provider: optional(text),
  model: optional(text),
  backend: optional(text),
  verification: keptIf(literal('command-passed')),
})
export type PlanDecision = Infer<typeof decodePlanDecision>

export const decodePlanDetail = record({
  ...planCoreShape,
  body: text,
  decisions: listOf(decodePlanDecision),
})
export type PlanDetail = Infer<typeof decodePlanDetail>

const decisionSummaryShape = {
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
export const decodeDecisionSummary = record(decisionSummaryShape)
export type DecisionSummary = Infer<typeof decodeDecisionSummary>
export const decodeDecisionList = listOf(decodeDecisionSummary)

export const decodeDecisionDetail = record({
  ...decisionSummaryShape,
  body: text,
  runtime_version: text,
})
export type DecisionDetail = Infer<typeof decodeDecisionDetail>

export const decodeHaltNotice = record({
  filename: text,
  filePath: text,
  guardrail: text,
  plan_id: text,
  evidence: text,
  recommended: text,
  resume_command: text,
  written_at: text,
})
export type HaltNotice = Infer<typeof decodeHaltNotice>
export const decodeHaltList = listOf(decodeHaltNotice)

export const decodeOkAnswer = record({ ok: literal(true) })
export type OkAnswer = Infer<typeof decodeOkAnswer>
export const decodePauseAnswer = map(
  anyOf(decodeOkAnswer, decodeRuntimeStatus),
  (): OkAnswer => ({ ok: true }),
)

const targetFileEntryShape = { path: text, size: number, mtime: text, contentType: text }
export const decodeTargetFileEntry = record(targetFileEntryShape)
export type TargetFileEntry = Infer<typeof decodeTargetFileEntry>
export const decodeTargetListing = record({ root: text, files: listOf(decodeTargetFileEntry) })
export type TargetListing = Infer<typeof decodeTargetListing>
export const decodeTargetFileContent = record({ ...targetFileEntryShape, content: text })
export type TargetFileContent = Infer<typeof decodeTargetFileContent>

export const decodeTargetRunResult = record({
  path: text,
  cmd: text,
  exitCode: nullable(integer),
  signal: nullable(text),
  durationMs: number,
  stdout: text,
  stderr: text,
  truncated: flag,
})
export type TargetRunResult = Infer<typeof decodeTargetRunResult>

export const decodeGpuInfo = record({
  name: text,
  memUsedMb: optional(number),
  memTotalMb: optional(number),
})
export const decodeSystemResources = record({
  cpuPct: number,
  loadavg: listOf(number),
  memUsedMb: number,
  memTotalMb: number,
  cpus: number,
  gpu: optional(decodeGpuInfo),
})
export type SystemResources = Infer<typeof decodeSystemResources>

export const decodeActiveProvider = record({ provider: text, model: text, backend: text })
export const decodeProviderEntry = record({
  id: text,
  label: text,
  model: text,
  available: flag,
  detail: text,
})
export const decodeProviderStatus = record({
  active: nullable(decodeActiveProvider),
  providers: listOf(decodeProviderEntry),
})
export type ProviderStatus = Infer<typeof decodeProviderStatus>

export const decodeWarmupCheck = record({
  state: oneOf(warmupStates),
  model: nullable(text),
  startedAt: nullable(text),
  completedAt: nullable(text),
  durationMs: nullable(number),
  reason: nullable(text),
})
export const decodeNodeEntry = record({
  address: text,
  reachable: nullable(flag),
  advertisedMaxTier: nullable(text),
  reason: nullable(text),
})
export const decodeNodesCheck = record({
  registered: number,
  reachable: number,
  checkedAt: nullable(text),
  entries: listOf(decodeNodeEntry),
})
export const decodeUpdateCheck = record({
  state: oneOf(updateStates),
  current: nullable(text),
  target: nullable(text),
  checkedAt: nullable(text),
  reason: nullable(text),
})
export const decodeCodebaseSummaryCheck = record({
  state: oneOf(summaryStates),
  checkedAt: nullable(text),
  reason: nullable(text),
})
export const decodeLaunchChecks = record({
  warmup: decodeWarmupCheck,
  nodes: decodeNodesCheck,
  update: decodeUpdateCheck,
  codebaseSummary: decodeCodebaseSummaryCheck,
})
export type LaunchChecks = Infer<typeof decodeLaunchChecks>

export const decodeGenerateResult = record({
  plan_id: text,
  title: text,
  status: oneOf(planStatuses),
  source: oneOf(['model', 'template'] as const),
})
export type GenerateResult = Infer<typeof decodeGenerateResult>
