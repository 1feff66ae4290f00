// What a plan screen shows while its reads come and go: the last good value stays through a
// routine re-read, so lists neither vanish nor flicker on the 5 s refresh; a failed read hides them.
import { combinedFreshness, showsCurrentValue, type Freshness, type ResourceState } from '../stores/resourceState'

/** A routine re-read of a current value counts as current: the value shown still is. */
const settled = (state: ResourceState): ResourceState =>
  state.phase === 'loading' && state.lastSuccess && showsCurrentValue(state)
    ? { phase: 'success', key: state.key, current: state.lastSuccess }
    : state

export function shownFreshness(states: readonly ResourceState[]): Freshness {
  return combinedFreshness(states.map(settled))
}

export const isShown = (state: ResourceState) => shownFreshness([state]) === 'current'
