// A read repeated on a timer for as long as the component is mounted. The store reads one
// key at a time: a tick while the previous read is still out marks one more read to follow
// it, so a slow runtime is never asked twice at once and its answers are still applied.
// `shouldStop`, asked after each read, ends the polling for good until the component is
// mounted again. A hidden page is not polled: showing it again reads at once and polls on.
import { onBeforeUnmount, onMounted } from 'vue'
import { onPageVisibilityChange, pageHidden } from '../../composables/pageVisibility'

export function usePolling(read: () => Promise<unknown>, periodMs: number, shouldStop: () => boolean = () => false) {
  let timer: ReturnType<typeof setInterval> | undefined
  let stopped = false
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
    if (stopped) return
    await read()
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
