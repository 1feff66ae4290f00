// Texts and counts that every CI screen shares.
import type { CiAttempt, CiCoverage, CiExit, CiFinding, CiJobAttempt, CiLocation, CiPreview } from './records'

export function formatLocation(location: CiLocation): string {
  return location.line ? `${location.path}:${location.line}` : location.path
}

export const isLocalValidation = (coverage: CiCoverage) => coverage.scope === 'local-validation'

export function coverageText(coverage: CiCoverage): string {
  return `${isLocalValidation(coverage) ? 'Local validation coverage: ' : 'Source workflow coverage: '}${coverage.state}`
}

export function executionVerdict(attempt: Pick<CiAttempt, 'coverage' | 'state'>): string {
  return `${isLocalValidation(attempt.coverage) ? 'Local validation' : 'Local checks'} ${attempt.state}`
}

export function findingText(finding: CiFinding): string {
  return `${finding.requirement}: ${finding.detail} (${formatLocation(finding.location)})`
}

export function previewBlockers(preview: CiPreview, trustConfirmed = false): string[] {
  const reasons: string[] = []
  if (preview.state !== 'ready') reasons.push(`Preview is ${preview.state}`)
  if (preview.missingTrust && !trustConfirmed) reasons.push('Confirm this project can run native commands on this machine')
  if (preview.missingCredentialBindingIds.length > 0)
    reasons.push(`Missing credential bindings: ${preview.missingCredentialBindingIds.join(', ')}`)
  if (!preview.pipeline.jobs.some((job) => job.disposition === 'supported')) reasons.push('No runnable checks selected')
  return reasons
}

const executedStates = new Set(['passed', 'failed', 'cancelled', 'timed-out', 'interrupted'])
const notRunStates = new Set(['not-run', 'not-applicable', 'blocked'])

/** Jobs still waiting or running count in no group. */
export function countJobOutcomes(jobs: CiJobAttempt[]): { executed: number; reused: number; notRun: number } {
  const counts = { executed: 0, reused: 0, notRun: 0 }
  for (const job of jobs) {
    if (executedStates.has(job.state)) counts.executed += 1
    else if (job.state === 'reused') counts.reused += 1
    else if (notRunStates.has(job.state)) counts.notRun += 1
  }
  return counts
}

/** Only a finished attempt can be retried. */
export function isAttemptFinished(state: string): boolean {
  return state !== 'queued' && state !== 'running'
}

const given = <T>(value: T | null | undefined): value is T => value !== null && value !== undefined

export function shownExit(exit: CiExit | undefined): string {
  if (given(exit?.exitCode)) return String(exit.exitCode)
  if (given(exit?.signal)) return exit.signal
  if (given(exit?.reason)) return exit.reason
  return 'unknown'
}

/** Milliseconds from start to end, never below 0; none without both times. */
export function attemptDuration(attempt: Pick<CiAttempt, 'startedAt' | 'endedAt'>): string | undefined {
  if (!attempt.startedAt || !attempt.endedAt) return undefined
  const ms = Date.parse(attempt.endedAt) - Date.parse(attempt.startedAt)
  return `${Number.isFinite(ms) ? Math.max(0, ms) : 0} ms`
}

export function sourceLine(kind: string): string {
  if (kind === 'actions') return 'Found GitHub Actions'
  if (kind === 'explicit') return 'Explicit Corvane configuration'
  return 'Local validation candidate'
}

export const commitText = (commitSha: string | null) => commitSha ?? 'working tree only'
