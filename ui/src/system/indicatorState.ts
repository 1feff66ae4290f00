// The words an indicator shows about its resource's phase, and the value it shows.
import { shownValue } from '../plans/shownPlans'
import { confirmedValue, type ResourceState } from '../stores/resourceState'

/** A current value, or the one a routine re-read keeps; none while a re-read follows a failure. */
export const indicatorValue = <T>(state: ResourceState<T>): T | undefined => shownValue(state)

export const localTime = (ms: number) => new Date(ms).toLocaleTimeString()

export function indicatorStateText(noun: string, state: ResourceState, time: (ms: number) => string = localTime): string {
  const last = confirmedValue(state)
  switch (state.phase) {
    case 'idle':
      return `${noun} not requested`
    case 'loading':
      // A runtime that failed the last read is not back until a read succeeds.
      if (state.lastFailure) return last ? `${noun} stale · last confirmed ${time(last.receivedAt)}` : `${noun} unavailable`
      return last ? `${noun} refreshing · last confirmed ${time(last.receivedAt)}` : `${noun} loading…`
    case 'error':
      return last ? `${noun} stale · last confirmed ${time(last.receivedAt)}` : `${noun} unavailable`
    case 'success':
      return `${noun} confirmed ${time(state.current.receivedAt)}`
  }
}
