// Steps one sprite through the frames of its state on a single timer. Every state change and
// destroy raises `seq`, so a step scheduled under an older value can never show a stale frame.
// The timer holds still while the page is hidden, so a minimised window draws no frames.
import { PageTimer } from './pageTimer'
import { scaledFrameMs, spriteStateRecord } from './spriteStates'

export type FrameCallback = (row: number, col: number) => void

const reducedMotionQuery = '(prefers-reduced-motion: reduce)'

export class SpriteAnimator {
  readonly onFrame: FrameCallback
  timer: PageTimer | null = null
  state: string | null = null
  seq = 0
  media: MediaQueryList | null = null
  motionReduced = false
  readonly onMotionChange = (event?: { matches?: boolean }) => {
    this.motionReduced = typeof event?.matches === 'boolean' ? event.matches : (this.media?.matches ?? false)
    const current = this.state
    this.state = null
    if (current !== null) this.setState(current)
  }

  constructor(onFrame: FrameCallback) {
    this.onFrame = onFrame
    if (typeof window !== 'undefined' && typeof window.matchMedia === 'function') {
      this.media = window.matchMedia(reducedMotionQuery)
      this.motionReduced = this.media.matches
      this.media.addEventListener('change', this.onMotionChange)
    }
  }

  setState(name: string) {
    if (name === this.state) return
    this.state = name
    this.seq++
    this.cancel()
    const record = spriteStateRecord(name)
    if (!record) return
    if (this.motionReduced) {
      this.onFrame(record.row, record.reducedMotionFrame)
      return
    }
    if (record.phase === 'enter-then-loop') {
      const { row, loopFrameOrder, loopDurationsMs } = record
      this.runOnce(row, record.enterFrameOrder, record.enterDurationsMs, () => this.loop(row, loopFrameOrder, loopDurationsMs))
    } else if (record.phase === 'loop') this.loop(record.row, record.frameOrder, record.durationsMs)
    else this.runOnce(record.row, record.frameOrder, record.durationsMs, null)
  }

  runOnce(row: number, frames: readonly number[], durations: readonly number[], followUp: (() => void) | null) {
    const seq = this.seq
    const step = (i: number) => {
      this.timer = null
      if (seq !== this.seq) return
      this.onFrame(row, frames[i]!)
      if (i < frames.length - 1) this.schedule(() => step(i + 1), durations[i]!)
      else if (followUp) this.schedule(() => seq === this.seq && followUp(), durations[i]!)
    }
    step(0)
  }

  loop(row: number, frames: readonly number[], durations: readonly number[]) {
    const seq = this.seq
    const step = (i: number) => {
      this.timer = null
      if (seq !== this.seq) return
      this.onFrame(row, frames[i]!)
      this.schedule(() => step((i + 1) % frames.length), durations[i]!)
    }
    step(0)
  }

  destroy() {
    this.cancel()
    this.seq++
    this.media?.removeEventListener('change', this.onMotionChange)
    this.media = null
  }

  private schedule(step: () => void, durationMs: number) {
    this.cancel()
    const timer = new PageTimer()
    this.timer = timer
    timer.start(step, scaledFrameMs(durationMs))
  }

  private cancel() {
    this.timer?.cancel()
    this.timer = null
  }
}
