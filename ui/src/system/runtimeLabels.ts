// The runtime's state and connection in words: the status pill, the labels and the panel's summary.
// A routine re-read of a current status counts as that status, so the 5 s refresh changes no
// word here; a re-read after a failure counts as that failure, so a runtime that stopped
// answering does not look healthy again each time it is asked.
import type { RuntimeStatus } from '../api/records'
import { shownState } from '../plans/shownPlans'
import type { ConnectionState } from '../stores/runtime'
import { currentValue, type ResourceState } from '../stores/resourceState'

/** The status a person may rely on: the current one, or the confirmed one while it is re-read. */
const confirmedStatus = (state: ResourceState<RuntimeStatus>) => currentValue(shownState(state))

export function statusPillText(state: ResourceState<RuntimeStatus>): string {
  const shown = shownState(state)
  if (shown.phase === 'success') return shown.current.value.state
  if (shown.phase === 'error' && shown.lastSuccess) return `${shown.lastSuccess.value.state} · stale`
  if (shown.phase === 'loading') return 'loading'
  return 'unavailable'
}

export type PillTone = 'good' | 'warn' | 'bad' | 'plain'

export function statusPillTone(text: string): PillTone {
  if (text === 'running') return 'good'
  if (text === 'paused') return 'warn'
  if (text === 'shutting-down') return 'bad'
  return 'plain'
}

export function connectionLabel({ state, authMode }: Pick<ConnectionState, 'state' | 'authMode'>): string {
  switch (state) {
    case 'live':
      return 'Live updates'
    case 'polling':
      return authMode === 'bearer' ? 'Polling (authenticated)' : 'Polling'
    case 'disconnected':
      return 'Unavailable'
    case 'auth-required':
      return 'Authentication required'
    default:
      return 'Connecting'
  }
}

const runtimeWords: Partial<Record<RuntimeStatus['state'], string>> = {
  running: 'Running',
  paused: 'Paused',
  'shutting-down': 'Shutting down',
}

export function runtimeLabel(state: ResourceState<RuntimeStatus>): string {
  const status = confirmedStatus(state)
  if (!status) return 'Unavailable'
  return runtimeWords[status.state] ?? 'Idle'
}

export function summaryLine(
  contextual: boolean,
  status: ResourceState<RuntimeStatus>,
  connection: Pick<ConnectionState, 'state' | 'authMode'>,
  contextQualified: boolean,
): string {
  if (!contextual) return 'System details'
  if (connection.state === 'auth-required') return 'Authentication required'
  if (!confirmedStatus(status)) return connection.state === 'connecting' ? 'Connecting' : 'Runtime unavailable'
  const line = `${runtimeLabel(status)} · ${connectionLabel(connection)}`
  return contextQualified ? `${line} · plan context last confirmed` : line
}
