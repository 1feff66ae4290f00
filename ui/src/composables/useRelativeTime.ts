// "12s ago" style times, recomputed on a timer while the component lives and the page is shown.
import { useNow } from '@vueuse/core'
import { computed, onBeforeUnmount, toValue, type MaybeRefOrGetter } from 'vue'
import { whileShown } from './pageVisibility'

type Stamp = string | number | Date | null | undefined

export function formatRelativeTime(timestamp: Stamp, now: number = Date.now()): string {
  if (timestamp === null || timestamp === undefined || timestamp === '') return ''
  const time = new Date(timestamp).getTime()
  if (Number.isNaN(time)) return ''
  const d = now - time
  const a = Math.abs(d)
  const wrap = (s: string) => (d < 0 ? `in ${s}` : `${s} ago`)
  if (a < 5_000) return 'just now'
  if (a < 60_000) return wrap(`${Math.round(a / 1_000)}s`)
  if (a < 3_600_000) return wrap(`${Math.round(a / 60_000)}m`)
  if (a < 86_400_000) return wrap(`${Math.round(a / 3_600_000)}h`)
  if (a < 604_800_000) return wrap(`${Math.round(a / 86_400_000)}d`)
  return new Date(time).toLocaleDateString()
}

/** Follows a reactive timestamp, so a reused component shows its new time. */
export function useRelativeTime(timestamp: MaybeRefOrGetter<Stamp>, period = 30_000) {
  const clock = useNow({ interval: period, controls: true, immediate: false })
  // Hidden, nobody reads the times; shown again, they are current at once.
  const unfollow = whileShown(
    () => {
      clock.now.value = new Date()
      clock.resume()
    },
    clock.pause,
  )
  onBeforeUnmount(() => {
    unfollow()
    clock.pause()
  })
  return computed(() => formatRelativeTime(toValue(timestamp), clock.now.value.getTime()))
}
