// What the run output panel shows: it follows the last run's path, not the selection.
import type { ApiErrorRecord } from '../api/errors'
import type { TargetRunResult } from '../api/records'
import type { MutationState } from '../stores/resourceState'

export interface RunPanelContent {
  result: TargetRunResult | null
  error: ApiErrorRecord | null
}

export function runPanelContent(state: MutationState<TargetRunResult>): RunPanelContent {
  switch (state.phase) {
    case 'success':
      return { result: state.result, error: null }
    case 'pending':
      return { result: state.previousResult ?? null, error: null }
    case 'error':
      return { result: state.previousResult ?? null, error: state.error }
    default:
      return { result: null, error: null }
  }
}

/** "exit -" for a run that ended without a code (a signal); only 0 counts as a pass. */
export function exitText(result: TargetRunResult): { text: string; passed: boolean } {
  return { text: `exit ${result.exitCode ?? '-'}`, passed: result.exitCode === 0 }
}
