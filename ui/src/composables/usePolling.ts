// The repeating timer of every poll (the live loop's refresh, the indicators, a CI attempt, the
// shared stream's beat and watch): VueUse's interval, run only while the page is shown. Relative
// times (`useNow`) and sprite frames (`PageTimer`) hold still the same way; one-shot timeouts
// (a toast's expiry, the Markdown deadlines) are plain timeouts.
// A hidden page polls nothing; shown again, it reads at once and goes on every period. Reads go
// through the store, which reads one key at a time: a tick while the previous read is still out
// marks one more read to follow it, so a slow runtime is never asked twice at once.
import { useIntervalFn } from '@vueuse/core'
import { onBeforeUnmount, onMounted } from 'vue'
import { whileShown } from './pageVisibility'

export interface Polling {
  start(): void
  stop(): void
}

export interface PollingOptions {
  /** Tick as the polling starts (default); off when the caller reads first itself. */
  tickOnStart?: boolean
  /** Asked after each tick: true ends the polling until it is started again. */
  shouldStop?: () => boolean
}

export type CreatePolling = (tick: () => unknown, periodMs: number, options?: PollingOptions) => Polling

export const createPolling: CreatePolling = (tick, periodMs, { tickOnStart = true, shouldStop } = {}) => {
  let running = false
  let unfollow = () => {}
  const run = async () => {
    if (!running) return
    await tick()
    if (running && shouldStop?.()) stop()
  }
  const interval = useIntervalFn(() => void run(), periodMs, { immediate: false })
  const stop = () => {
    running = false
    interval.pause()
    unfollow()
    unfollow = () => {}
  }
  const start = () => {
    if (running) return
    running = true
    let skip = !tickOnStart
    unfollow = whileShown(
      () => {
        if (!skip) void run()
        skip = false
        interval.resume()
      },
      () => interval.pause(),
    )
    skip = false
  }
  return { start, stop }
}

/** A read repeated for as long as the component is mounted (and the page shown). */
export function usePolling(read: () => Promise<unknown>, periodMs: number, shouldStop?: () => boolean): Polling {
  const polling = createPolling(read, periodMs, { shouldStop })
  onMounted(polling.start)
  onBeforeUnmount(polling.stop)
  return polling
}
