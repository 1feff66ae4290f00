// The pose of every frame, by atlas row (sprite state) and column. The interface plays
//   row 0 idle 0–3, row 1 blink 0–3, row 2 working 0–7 (0–2 entry, 3–7 loop),
//   row 3 done 0–5 (held on 5), row 4 needs-you 0–4.

const base = { dy: 0, bob: 0, crouch: false, armL: 'down', armR: 'down', eyes: 'open', mouth: 'neutral', motion: 0, mark: null, blink: false, fxBubbles: 0 }
const pose = (p) => ({ ...base, ...p })

export const framePoses = [
  // idle: a slow breath, arms loosening
  [pose({}), pose({ bob: 1 }), pose({ bob: 1, armL: 'low', armR: 'low' }), pose({ bob: 1, armL: 'low', armR: 'down', mouth: 'smile' })],
  // blink: open, half, shut, and a glance aside
  [pose({}), pose({ eyes: 'half' }), pose({ eyes: 'closed' }), pose({ eyes: 'side', fxBubbles: 1 })],
  // working: picks up the tool (entry), then works it in a loop
  [
    pose({ armR: 'low' }),
    pose({ armR: 'hold', bob: 1 }),
    pose({ armR: 'hold', armL: 'hold', eyes: 'side' }),
    pose({ armR: 'hold', armL: 'hold', motion: 1, blink: true, fxBubbles: 1 }),
    pose({ armR: 'out', armL: 'hold', motion: 2, bob: 1, mouth: 'open' }),
    pose({ armR: 'hold', armL: 'low', motion: 3, blink: true, fxBubbles: 2 }),
    pose({ armR: 'up', armL: 'hold', motion: 4, bob: 1 }),
    pose({ armR: 'hold', armL: 'hold', motion: 2, bob: 1, fxBubbles: 3 }),
  ],
  // done: crouch, jump, cheer at the top, come down, land, and hold the cheer
  [
    pose({ crouch: true, armL: 'low', armR: 'low' }),
    pose({ dy: -2, armL: 'upOut', armR: 'upOut', mouth: 'open' }),
    pose({ dy: -3, armL: 'up', armR: 'up', eyes: 'happy', mouth: 'open', mark: 'stars' }),
    pose({ dy: -1, armL: 'upOut', armR: 'upOut', eyes: 'happy', mouth: 'smile', mark: 'stars-2' }),
    pose({ crouch: true, armL: 'out', armR: 'out', eyes: 'happy', mouth: 'smile' }),
    pose({ armL: 'up', armR: 'up', eyes: 'happy', mouth: 'smile', mark: 'check' }),
  ],
  // needs-you: a raised hand and a "!" bubble, waving harder towards column 4
  [
    pose({ armR: 'up', mark: 'alert', mouth: 'open' }),
    pose({ armR: 'upOut', mark: 'alert', mouth: 'open' }),
    pose({ armR: 'up', mark: 'alert', bob: 1, mouth: 'open' }),
    pose({ armR: 'upOut', mark: 'alert-big', mouth: 'open', eyes: 'side' }),
    pose({ armR: 'up', armL: 'upOut', mark: 'alert-big', dy: -1, mouth: 'open' }),
  ],
]
