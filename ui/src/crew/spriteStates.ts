// The five sprite states: which atlas row each plays, in which order, for how long.

export type LoopState = {
  row: number
  phase: 'loop' | 'once-hold-last'
  frameOrder: readonly number[]
  durationsMs: readonly number[]
  reducedMotionFrame: number
}
export type EnterThenLoopState = {
  row: number
  phase: 'enter-then-loop'
  enterFrameOrder: readonly number[]
  enterDurationsMs: readonly number[]
  loopFrameOrder: readonly number[]
  loopDurationsMs: readonly number[]
  reducedMotionFrame: number
}
export type SpriteStateRecord = LoopState | EnterThenLoopState

export const spriteStates = {
  idle: {
    row: 0,
    phase: 'loop',
    frameOrder: [0, 1, 2, 3, 2, 1],
    durationsMs: [620, 180, 320, 180, 320, 180],
    reducedMotionFrame: 0,
  },
  blink: {
    row: 1,
    phase: 'loop',
    frameOrder: [0, 1, 2, 1, 3],
    durationsMs: [1650, 70, 90, 70, 1550],
    reducedMotionFrame: 0,
  },
  working: {
    row: 2,
    phase: 'enter-then-loop',
    enterFrameOrder: [0, 1, 2],
    enterDurationsMs: [150, 220, 180],
    loopFrameOrder: [3, 4, 5, 6, 7],
    loopDurationsMs: [72, 68, 72, 68, 72],
    reducedMotionFrame: 3,
  },
  done: {
    row: 3,
    phase: 'once-hold-last',
    frameOrder: [0, 1, 2, 3, 4, 5],
    durationsMs: [135, 120, 170, 125, 135, 190],
    reducedMotionFrame: 5,
  },
  'needs-you': {
    row: 4,
    phase: 'loop',
    frameOrder: [0, 1, 2, 3, 4, 3, 2, 1],
    durationsMs: [1200, 95, 110, 95, 140, 95, 110, 95],
    reducedMotionFrame: 0,
  },
} as const satisfies Record<string, SpriteStateRecord>

export type SpriteState = keyof typeof spriteStates

export function spriteStateRecord(name: string): SpriteStateRecord | undefined {
  return Object.hasOwn(spriteStates, name) ? spriteStates[name as SpriteState] : undefined
}

/** Every frame is shown for half its table time, never under 45 ms. */
export function scaledFrameMs(durationMs: number): number {
  return Math.max(45, Math.round(durationMs * 0.5))
}
