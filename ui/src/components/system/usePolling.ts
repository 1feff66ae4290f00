// A read repeated on a timer for as long as the component is mounted. A tick is skipped while
// the previous read is still out, so a slow runtime is not asked again before it has answered
// (a newer read would otherwise supersede every answer). `shouldStop`, asked after each read,
// ends the polling for good until the component is mounted again. A hidden page is not polled:
// showing it again reads at once and polls on.
import { onBeforeUnmount, onMounted } from 'vue'
import { onPageVisibilityChange, pageHidden } from '../../composables/pageVisibility'

export function usePolling(read: () => Promise<unknown>, periodMs: number, shouldStop: () => boolean = () => false) {
  let timer: ReturnType<typeof setInterval> | undefined
  let stopped = false
  let inFlight = false
  let unfollow = () => {}

  const pause = () => {
    if (timer !== undefined) clearInterval(timer)
    timer = undefined
  }
  const stop = () => {
    stopped = true
    pause()
    unfollow()
  }
  const tick = async () => {
    if (stopped || inFlight) return
    inFlight = true
    try {
      await read()
    } finally {
      inFlight = false
    }
    if (!stopped && shouldStop()) stop()
  }

  const poll = () => {
    if (stopped || timer !== undefined) return
    timer = setInterval(() => void tick(), periodMs)
    void tick()
  }

  onMounted(() => {
    unfollow = onPageVisibilityChange((hidden) => (hidden ? pause() : poll()))
    if (!pageHidden()) poll()
  })
  onBeforeUnmount(stop)
}
