// The principal reviewer's moods: a list of sprite states with unscaled times, cycled from `loopFrom`.
import { onBeforeUnmount, ref, type Ref } from 'vue'
import { PageTimer } from './pageTimer'
import { SpriteAnimator } from './SpriteAnimator'
import type { SpriteState } from './spriteStates'

export interface MoodStep {
  state: SpriteState
  ms: number
}
export interface CompanionMood {
  seq: readonly MoodStep[]
  loopFrom: number
}

export const companionMoods = {
  greet: {
    seq: [
      { state: 'needs-you', ms: 3800 },
      { state: 'idle', ms: 5200 },
      { state: 'blink', ms: 900 },
      { state: 'idle', ms: 6400 },
      { state: 'blink', ms: 900 },
    ],
    loopFrom: 1,
  },
  listen: {
    seq: [
      { state: 'idle', ms: 6000 },
      { state: 'blink', ms: 900 },
      { state: 'idle', ms: 4800 },
      { state: 'blink', ms: 900 },
    ],
    loopFrom: 0,
  },
  cheer: {
    seq: [
      { state: 'done', ms: 2600 },
      { state: 'idle', ms: 5600 },
      { state: 'blink', ms: 900 },
      { state: 'idle', ms: 4400 },
      { state: 'blink', ms: 900 },
    ],
    loopFrom: 1,
  },
} as const satisfies Record<string, CompanionMood>

export type MoodName = keyof typeof companionMoods

export interface SpriteFrame {
  row: number
  col: number
}

export interface CompanionMoodHandle {
  frame: Ref<SpriteFrame | null>
  mood: Ref<string>
  direct: (mood: string) => void
}

/** Call during a component's set-up: the first frame is there before the first render. */
export function useCompanionMood(initial: string = 'greet'): CompanionMoodHandle {
  const frame = ref<SpriteFrame | null>(null)
  const mood = ref(initial)
  // Holds still with the page hidden, like the frames, so a mood goes on where it was.
  const moodTimer = new PageTimer()
  const animator = new SpriteAnimator((row, col) => {
    frame.value = { row, col }
  })

  const stopMood = () => moodTimer.cancel()

  const direct = (name: string) => {
    stopMood()
    mood.value = name
    const { seq, loopFrom }: CompanionMood = Object.hasOwn(companionMoods, name)
      ? companionMoods[name as MoodName]
      : companionMoods.listen
    const step = (o: number) => {
      const current = seq[o]!
      animator.setState(current.state)
      moodTimer.start(() => step(o + 1 < seq.length ? o + 1 : loopFrom), current.ms)
    }
    step(0)
  }

  direct(initial)
  onBeforeUnmount(() => {
    stopMood()
    animator.destroy()
  })
  return { frame, mood, direct }
}
