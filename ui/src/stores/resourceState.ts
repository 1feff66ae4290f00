// Resource and mutation state machines: pure transitions, no store access.
import { lastGoodKinds, type ApiErrorRecord } from '../api/errors'

export interface ConfirmedValue<T = unknown> {
  value: T
  receivedAt: number
}

export type ResourceState<T = unknown> =
  | { phase: 'idle'; key: string }
  | {
      phase: 'loading'
      key: string
      requestId: number
      lastSuccess?: ConfirmedValue<T>
      /** The failure of the read before this one, while a re-read after it is under way. */
      lastFailure?: ApiErrorRecord
      /** The user asked for this read (Retry, Refresh): its notice says it is under way. */
      asked?: true
    }
  | { phase: 'success'; key: string; current: ConfirmedValue<T> }
  | { phase: 'error'; key: string; error: ApiErrorRecord; lastSuccess?: ConfirmedValue<T> }

export type MutationState<R = unknown> =
  | { phase: 'idle' }
  | { phase: 'pending'; requestId: number; previousResult?: R }
  | { phase: 'success'; result: R; completedAt: number }
  | { phase: 'error'; error: ApiErrorRecord; previousResult?: R }

export type Freshness = 'stale' | 'error' | 'loading' | 'idle' | 'current'

export const idleResource = <T = unknown>(key: string): ResourceState<T> => ({ phase: 'idle', key })
export const idleMutation = <R = unknown>(): MutationState<R> => ({ phase: 'idle' })

export function confirmedValue<T>(state: ResourceState<T> | null | undefined): ConfirmedValue<T> | undefined {
  if (!state) return undefined
  if (state.phase === 'success') return state.current
  if (state.phase === 'loading' || state.phase === 'error') return state.lastSuccess
  return undefined
}

export function currentValue<T>(state: ResourceState<T> | null | undefined): T | undefined {
  return state?.phase === 'success' ? state.current.value : undefined
}

/** What a view shows: a value being re-read stays on screen; an error shows nothing. */
export function visibleValue<T>(state: ResourceState<T> | null | undefined): T | undefined {
  if (state?.phase === 'success') return state.current.value
  if (state?.phase === 'loading') return state.lastSuccess?.value
  return undefined
}

/**
 * What a screen shows while reads come and go. A routine re-read of a current value counts as
 * that value, and a routine re-read after a failure as that failure, so nothing vanishes,
 * flickers or changes its wording on each refresh, and a runtime that stops answering keeps
 * its failure named (with Retry) while the next read waits on it; only a read's outcome
 * changes what is shown. A read the user asked for after a failure shows as loading.
 */
export function shownState<T>(state: ResourceState<T>): ResourceState<T> {
  if (state.phase !== 'loading') return state
  const { key, lastSuccess, lastFailure } = state
  if (lastFailure && !state.asked)
    return lastSuccess ? { phase: 'error', key, error: lastFailure, lastSuccess } : { phase: 'error', key, error: lastFailure }
  if (lastSuccess && !lastFailure) return { phase: 'success', key, current: lastSuccess }
  return state
}

/** A confirmed value is on screen: a success, or a re-read of one (a re-read never takes it away). */
export function showsConfirmedValue(state: ResourceState | null | undefined): boolean {
  return visibleValue(state) !== undefined
}

export function beginLoad<T>(state: ResourceState<T>, requestId: number, asked = false): ResourceState<T> {
  const next: ResourceState<T> = { phase: 'loading', key: state.key, requestId }
  const last = confirmedValue(state)
  if (last) next.lastSuccess = last
  const failure = state.phase === 'error' ? state.error : state.phase === 'loading' ? state.lastFailure : undefined
  if (failure) next.lastFailure = failure
  if (asked) next.asked = true
  return next
}

/**
 * The value on screen is a current one: a success, or a re-read of one with no failure in
 * between. Only when this is false does a view mark what it shows as last confirmed.
 */
export function showsCurrentValue(state: ResourceState | null | undefined): boolean {
  return !!state && shownState(state).phase === 'success'
}

export function completeLoad<T>(
  state: ResourceState<T>,
  requestId: number,
  value: T,
  receivedAt: number,
): ResourceState<T> {
  if (state.phase !== 'loading' || state.requestId !== requestId) return state
  return { phase: 'success', key: state.key, current: { value, receivedAt } }
}

export function failLoad<T>(state: ResourceState<T>, requestId: number, error: ApiErrorRecord): ResourceState<T> {
  if (state.phase !== 'loading' || state.requestId !== requestId) return state
  return state.lastSuccess && lastGoodKinds.includes(error.kind)
    ? { phase: 'error', key: state.key, error, lastSuccess: state.lastSuccess }
    : { phase: 'error', key: state.key, error }
}

export function beginMutation<R>(state: MutationState<R>, requestId: number): MutationState<R> {
  if (state.phase === 'pending') return state
  const previous =
    state.phase === 'success' ? state.result : state.phase === 'error' ? state.previousResult : undefined
  return previous === undefined
    ? { phase: 'pending', requestId }
    : { phase: 'pending', requestId, previousResult: previous }
}

export function combinedFreshness(states: readonly ResourceState[]): Freshness {
  if (states.some((s) => s.phase === 'error' && s.lastSuccess)) return 'stale'
  if (states.some((s) => s.phase === 'error')) return 'error'
  if (states.some((s) => s.phase === 'loading')) return 'loading'
  if (states.some((s) => s.phase === 'idle')) return 'idle'
  return 'current'
}
