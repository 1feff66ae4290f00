// The words an indicator shows about its resource's phase.
import { confirmedValue, type ResourceState } from '../../stores/resourceState'

export const localTime = (ms: number) => new Date(ms).toLocaleTimeString()

export function indicatorStateText(noun: string, state: ResourceState, time: (ms: number) => string = localTime): string {
  const last = confirmedValue(state)
  switch (state.phase) {
    case 'idle':
      return `${noun} not requested`
    case 'loading':
      return last ? `${noun} refreshing · last confirmed ${time(last.receivedAt)}` : `${noun} loading…`
    case 'error':
      return last ? `${noun} stale · last confirmed ${time(last.receivedAt)}` : `${noun} unavailable`
    case 'success':
      return `${noun} confirmed ${time(state.current.receivedAt)}`
  }
}
