// What a screen shows while its reads come and go. A routine re-read of a current value counts
// as that value, and a re-read after a failure counts as that failure, so nothing on screen
// vanishes, flickers or changes its wording on each 5 s refresh; only a read's outcome does.
import type { ApiErrorRecord } from '../api/errors'
import { combinedFreshness, showsCurrentValue, visibleValue, type Freshness, type ResourceState } from '../stores/resourceState'

export function shownState<T>(state: ResourceState<T>): ResourceState<T> {
  if (state.phase !== 'loading') return state
  if (showsCurrentValue(state) && state.lastSuccess) return { phase: 'success', key: state.key, current: state.lastSuccess }
  const failure: ApiErrorRecord | undefined = state.lastFailure
  if (failure) {
    return state.lastSuccess
      ? { phase: 'error', key: state.key, error: failure, lastSuccess: state.lastSuccess }
      : { phase: 'error', key: state.key, error: failure }
  }
  return state
}

export function shownFreshness(states: readonly ResourceState[]): Freshness {
  return combinedFreshness(states.map((s) => shownState(s)))
}

export const isShown = (state: ResourceState) => shownFreshness([state]) === 'current'

/** The value a screen shows for a resource, by the rule above; none while its reads fail. */
export const shownValue = <T>(state: ResourceState<T>): T | undefined => visibleValue(shownState(state))
