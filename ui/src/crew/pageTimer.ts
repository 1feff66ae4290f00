// A one-shot timer that holds still while the page is hidden and, once the page is shown again,
// fires after the time it had left: a sprite goes on where it was instead of ticking unseen.
import { onPageVisibilityChange, pageHidden } from '../composables/pageVisibility'

const pending = new Set<PageTimer>()
let following = false

function follow() {
  if (following) return
  following = true
  onPageVisibilityChange((hidden) => {
    for (const timer of [...pending]) {
      if (hidden) timer.hold()
      else timer.resume()
    }
  })
}

export class PageTimer {
  private step: (() => void) | null = null
  private handle: ReturnType<typeof setTimeout> | null = null
  private dueAt = 0
  private leftMs = 0

  start(step: () => void, ms: number) {
    this.cancel()
    follow()
    this.step = step
    pending.add(this)
    if (pageHidden()) this.leftMs = ms
    else this.arm(ms)
  }

  cancel() {
    if (this.handle !== null) clearTimeout(this.handle)
    this.handle = null
    this.step = null
    pending.delete(this)
  }

  hold() {
    if (this.handle === null) return
    clearTimeout(this.handle)
    this.handle = null
    this.leftMs = Math.max(0, this.dueAt - Date.now())
  }

  resume() {
    if (this.step !== null && this.handle === null) this.arm(this.leftMs)
  }

  private arm(ms: number) {
    this.dueAt = Date.now() + ms
    this.handle = setTimeout(() => {
      const step = this.step
      this.handle = null
      this.step = null
      pending.delete(this)
      step?.()
    }, ms)
  }
}
