// What a screen shows while its reads come and go (the rule is `shownState`, beside the
// resource states it reads).
import { combinedFreshness, shownState, visibleValue, type Freshness, type ResourceState } from '../stores/resourceState'

export { shownState }

export function shownFreshness(states: readonly ResourceState[]): Freshness {
  return combinedFreshness(states.map((s) => shownState(s)))
}

export const isShown = (state: ResourceState) => shownFreshness([state]) === 'current'

/** The value a screen shows for a resource, by the rule above; none while its reads fail. */
export const shownValue = <T>(state: ResourceState<T>): T | undefined => visibleValue(shownState(state))
