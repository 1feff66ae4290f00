// When the launcher shows its recovery alert, the entry shell or the current-engagement home,
// and what the idea form says while the runtime is not answering.
import type { PlanSummary } from '../api/records'
import type { ResourceState } from '../stores/resourceState'

type Phase = ResourceState['phase']

export interface LaunchInputs {
  statusPhase: Phase
  plansPhase: Phase
  retryRequested: boolean
  retryInFlight: boolean
  hasCurrentEngagement: boolean
}

export interface LaunchConditions {
  ready: boolean
  failed: boolean
  checking: boolean
  alertShown: boolean
  entryShellShown: boolean
  checkingBeforeStart: boolean
}

export function launchConditions(input: LaunchInputs): LaunchConditions {
  const ready = input.statusPhase === 'success' && input.plansPhase === 'success'
  const failed = input.statusPhase === 'error' || input.plansPhase === 'error'
  const checking = input.retryRequested && (input.retryInFlight || (!ready && !failed))
  const alertShown = input.retryRequested ? true : input.hasCurrentEngagement ? false : failed
  return {
    ready,
    failed,
    checking,
    alertShown,
    entryShellShown: alertShown || !input.hasCurrentEngagement,
    checkingBeforeStart: !ready && !alertShown,
  }
}

/** The one line under the idea form while starting from an idea is not possible yet. */
export function ideaSupportLine(c: LaunchConditions): string {
  if (c.checkingBeforeStart) return 'Checking the local runtime before you start. Your idea will stay here.'
  if (c.alertShown) {
    return c.checking
      ? 'Waiting for the local runtime check to finish. Your idea will stay here.'
      : 'Starting from an idea is unavailable until the local runtime responds.'
  }
  return ''
}

/** Earlier plans: every confirmed plan that is neither in flight nor halted, in list order. */
export function previousPlans(confirmed: readonly PlanSummary[] | undefined): PlanSummary[] {
  return (confirmed ?? []).filter((p) => p.status !== 'in-flight' && p.status !== 'halted')
}

export const isAppleKeyboard = (platform: string) => platform.toLowerCase().includes('mac')

export const openProjectKey = (platform: string) => (isAppleKeyboard(platform) ? 'Command+O' : 'Control+O')
