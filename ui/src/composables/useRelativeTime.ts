// "12s ago" style times, recomputed on a timer while the component lives and the page is shown.
import { computed, onBeforeUnmount, ref, toValue, type MaybeRefOrGetter } from 'vue'
import { onPageVisibilityChange, pageHidden } from './pageVisibility'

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
  const now = ref(Date.now())
  let timer: ReturnType<typeof setInterval> | undefined
  const tick = () => {
    now.value = Date.now()
  }
  const pause = () => {
    clearInterval(timer)
    timer = undefined
  }
  const run = () => {
    if (timer !== undefined) return
    tick()
    timer = setInterval(tick, period)
  }
  // Hidden, nobody reads the times; shown again, they are current at once.
  const unfollow = onPageVisibilityChange((hidden) => (hidden ? pause() : run()))
  if (!pageHidden()) timer = setInterval(tick, period)
  onBeforeUnmount(() => {
    pause()
    unfollow()
  })
  return computed(() => formatRelativeTime(toValue(timestamp), now.value))
}
