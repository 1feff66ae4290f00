// Draws one frame of one crew figure on a small grid of "art pixels" (ART_W x ART_H); the atlas
// scales every art pixel to a square block. Each role has its own headgear, build and prop, so
// the nine figures stay apart at the small sizes the interface shows them.
import { shade } from './palettes.mjs'

export const ART_W = 25
export const ART_H = 27
const MID = 12 // centre column; the right side mirrors the left around it

class Art {
  constructor() {
    this.back = new Array(ART_W * ART_H).fill(null)
    this.body = new Array(ART_W * ART_H).fill(null)
    this.fx = new Array(ART_W * ART_H).fill(null)
  }
  set(x, y, color, layer = 'body') {
    if (color == null || x < 0 || y < 0 || x >= ART_W || y >= ART_H) return
    this[layer][y * ART_W + x] = color
  }
  rect(x, y, w, h, color, layer = 'body') {
    for (let j = 0; j < h; j++) for (let i = 0; i < w; i++) this.set(x + i, y + j, color, layer)
  }
  /** The same rect on both sides of the centre column. */
  mirrored(x, y, w, h, color, layer = 'body') {
    this.rect(x, y, w, h, color, layer)
    this.rect(2 * MID - (x + w - 1), y, w, h, color, layer)
  }
}

const builds = {
  po: 'normal',
  ba: 'slim',
  designer: 'slim',
  tl: 'normal',
  bootstrap: 'wide',
  fb: 'normal',
  quality: 'coat',
  devops: 'normal',
  tobrel: 'robe',
}

// Where the body sits for a pose: everything is measured from the feet up.
function layout(atlas, pose) {
  const feet = 25 + pose.dy
  const legs = 4 - pose.bob - (pose.crouch ? 2 : 0)
  const torsoBottom = feet - legs
  const torsoTop = torsoBottom - 6
  const headTop = torsoTop - 7
  const build = builds[atlas]
  const half = build === 'wide' ? 5 : build === 'slim' ? 3 : 4
  return { feet, legs, torsoTop, torsoBottom, headTop, left: MID - half, right: MID + half, build }
}

function drawLegs(art, L, pal) {
  for (let y = L.torsoBottom + 1; y <= L.feet; y++) {
    const shoe = y === L.feet
    art.mirrored(MID - 3, y, 2, 1, shoe ? pal.shoes : pal.pants)
  }
}

function drawTorso(art, L, pal, main) {
  const { torsoTop, torsoBottom, left, right, build } = L
  if (build === 'robe') {
    // A robe to the ground, widening towards the hem.
    for (let y = torsoTop; y <= L.feet; y++) {
      const widen = Math.min(2, Math.floor((y - torsoTop) / 4))
      art.rect(left - widen, y, right - left + 1 + 2 * widen, 1, main)
    }
    art.rect(MID, torsoTop + 1, 1, L.feet - torsoTop - 1, pal.trim)
    art.rect(left - 2, L.feet, right - left + 5, 1, shade(main, -0.35))
    return
  }
  art.rect(left, torsoTop, right - left + 1, torsoBottom - torsoTop + 1, main)
  art.rect(left, torsoBottom, right - left + 1, 1, shade(main, -0.3)) // belt line
  if (build === 'coat') {
    // A long lab coat over the legs, open at the front.
    art.rect(left, torsoBottom, right - left + 1, 3, main)
    art.rect(MID, torsoTop + 1, 1, torsoBottom - torsoTop + 2, pal.accentShirt)
  }
}

// Arm poses. Each returns the hand's cell; the right arm is the mirror of the left.
function armCells(pose, L) {
  const s = L.torsoTop + 1
  const x = L.left - 2
  switch (pose) {
    case 'up':
      return { sleeve: [[x, s - 4, 2, 5]], hand: [x, s - 5] }
    case 'upOut':
      return { sleeve: [[x, s - 1, 2, 2], [x - 1, s - 3, 2, 2]], hand: [x - 2, s - 4] }
    case 'out':
      return { sleeve: [[x, s, 2, 2], [x - 2, s + 1, 2, 2]], hand: [x - 3, s + 2] }
    case 'hold':
      return { sleeve: [[x, s, 2, 3], [x + 1, s + 3, 3, 1]], hand: [x + 4, s + 3] }
    case 'low':
      return { sleeve: [[x, s, 2, 4]], hand: [x, s + 4] }
    default:
      return { sleeve: [[x, s, 2, 5]], hand: [x, s + 5] }
  }
}

function drawArm(art, side, pose, L, sleeve, skin) {
  const cells = armCells(pose, L)
  const flip = (x, w) => (side === 'left' ? x : 2 * MID - (x + w - 1))
  for (const [x, y, w, h] of cells.sleeve) art.rect(flip(x, w), y, w, h, sleeve)
  const [hx, hy] = cells.hand
  const handX = flip(hx, 2)
  art.rect(handX, hy, 2, 1, skin)
  return { x: side === 'left' ? handX : handX + 1, y: hy }
}

function drawHead(art, L, pal, look) {
  const { headTop } = L
  const x0 = MID - 4
  art.rect(x0, headTop, 9, 7, look.skin)
  // Eyes two cells tall; a blink closes them from the top.
  const eyeY = headTop + 3
  const eyeShift = look.eyes === 'side' ? 1 : 0
  const ink = shade(look.skin, -0.75)
  for (const ex of [MID - 2 + eyeShift, MID + 2 + eyeShift]) {
    if (look.eyes === 'closed') art.rect(ex - 1, eyeY + 1, 2, 1, shade(look.skin, -0.45))
    else if (look.eyes === 'half') art.set(ex, eyeY + 1, ink)
    else if (look.eyes === 'happy') {
      art.set(ex - 1, eyeY + 1, ink)
      art.set(ex, eyeY, ink)
      art.set(ex + 1, eyeY + 1, ink)
    } else art.rect(ex, eyeY, 1, 2, ink)
  }
  const mouthY = headTop + 5
  if (look.mouth === 'open') art.rect(MID - 1, mouthY, 2, 1, '#7a2632')
  else if (look.mouth === 'smile') {
    art.rect(MID - 1, mouthY + 1, 3, 1, ink)
    art.set(MID - 2, mouthY, ink)
    art.set(MID + 2, mouthY, ink)
  } else art.rect(MID - 1, mouthY, 3, 1, shade(look.skin, -0.5))
  // Cheeks
  art.set(MID - 3, headTop + 5, shade(look.skin, -0.12))
  art.set(MID + 3, headTop + 5, shade(look.skin, -0.12))
}

function drawHair(art, L, hair) {
  const t = L.headTop
  art.rect(MID - 4, t, 9, 2, hair)
  art.mirrored(MID - 4, t + 2, 1, 2, hair)
}

const headgear = {
  po(art, L, pal, main) {
    // A peaked cap, peak to the right.
    const t = L.headTop
    art.rect(MID - 4, t - 1, 9, 2, main)
    art.rect(MID - 3, t - 2, 7, 1, main)
    art.rect(MID + 2, t + 1, 5, 1, shade(main, -0.3))
    art.set(MID, t - 1, pal.trim)
  },
  ba(art, L, pal) {
    // Glasses with pale lenses.
    const y = L.headTop + 3
    const frame = '#1d1b26'
    for (const ex of [MID - 2, MID + 2]) {
      art.set(ex - 1, y, frame)
      art.set(ex + 1, y, frame)
      art.set(ex - 1, y + 1, frame)
      art.set(ex + 1, y + 1, frame)
    }
    art.set(MID, y, frame)
    art.set(MID - 4, L.headTop + 2, pal.hairColor)
    art.rect(MID - 4, L.headTop, 6, 1, shade(pal.hairColor, 0.2)) // side parting
  },
  designer(art, L, pal, main) {
    // A beret slouched to the left, with a stalk.
    const t = L.headTop
    art.rect(MID - 6, t - 1, 10, 2, main)
    art.rect(MID - 5, t - 2, 8, 1, main)
    art.set(MID - 1, t - 3, shade(main, -0.4))
    art.rect(MID - 6, t, 3, 1, shade(main, -0.25))
  },
  tl(art, L, pal) {
    // Over-ear headphones.
    const t = L.headTop
    art.rect(MID - 4, t - 1, 9, 1, '#2b2a35')
    art.mirrored(MID - 5, t - 1, 1, 2, '#2b2a35')
    art.mirrored(MID - 6, t + 1, 2, 4, pal.metal)
    art.mirrored(MID - 6, t + 2, 1, 2, pal.trim)
  },
  bootstrap(art, L, pal) {
    // A hard hat with a wide brim.
    const t = L.headTop
    const hat = pal.trim
    art.rect(MID - 3, t - 3, 7, 1, hat)
    art.rect(MID - 4, t - 2, 9, 2, hat)
    art.rect(MID - 6, t, 13, 1, shade(hat, -0.2))
    art.rect(MID, t - 3, 1, 3, shade(hat, 0.35))
  },
  fb(art, L, pal, main) {
    // A hood up around the face, with drawstrings.
    const t = L.headTop
    art.rect(MID - 4, t - 2, 9, 2, main)
    art.mirrored(MID - 5, t - 1, 1, 8, main)
    art.mirrored(MID - 4, t, 1, 3, main)
    art.mirrored(MID - 1, L.torsoTop, 1, 3, pal.trim)
  },
  quality(art, L, pal) {
    // Hair in a high bun.
    const t = L.headTop
    art.rect(MID - 1, t - 3, 3, 2, pal.hairColor)
    art.rect(MID - 2, t - 1, 5, 1, shade(pal.hairColor, -0.2))
  },
  devops(art, L, pal, main, pose) {
    // A headband with an antenna whose light blinks while working.
    const t = L.headTop
    art.rect(MID - 4, t + 1, 9, 1, main)
    art.rect(MID + 3, t - 4, 1, 5, pal.metal)
    art.rect(MID + 2, t - 6, 3, 2, pose.blink ? '#ff5a5a' : pal.trim)
  },
  tobrel(art, L, pal, main) {
    // A tall pointed hood with a star, and a long beard.
    const t = L.headTop
    const widths = [1, 3, 3, 5, 7, 9, 11]
    widths.forEach((w, i) => art.rect(MID - (w >> 1), t - 6 + i, w, 1, main))
    art.rect(MID - 5, t + 1, 1, 3, main)
    art.rect(MID + 5, t + 1, 1, 3, main)
    art.set(MID, t - 3, pal.trim)
    art.set(MID - 1, t - 2, pal.trim)
    art.set(MID + 1, t - 2, pal.trim)
    const beard = '#dedbd2'
    art.rect(MID - 3, t + 5, 7, 2, beard)
    art.rect(MID - 2, t + 7, 5, 2, beard)
    art.rect(MID - 1, t + 9, 3, 2, beard)
    art.rect(MID - 1, t + 5, 3, 1, shade(beard, -0.35)) // mouth under the moustache
  },
}

// Props are held in the right hand; `motion` (0–4) moves them while working.
const props = {
  po(art, hand, pal, main, motion) {
    const top = hand.y - 9
    art.rect(hand.x, top, 1, 11, shade(pal.metal, -0.3))
    const wave = [0, 1, 0, -1, 0][motion] ?? 0
    art.rect(hand.x + 1, top, 4, 3, pal.trim)
    art.rect(hand.x + 5, top + 1 + wave, 1, 2, pal.trim)
    art.set(hand.x + 2, top + 1, main)
  },
  ba(art, hand, pal, main, motion, L) {
    // A clipboard held against the chest; the free hand's pen moves while writing.
    const x = MID - 3
    const y = L.torsoTop + 1
    art.rect(x, y, 5, 6, '#f4efe3')
    art.rect(x + 1, y - 1, 3, 1, '#8a6a42')
    art.rect(x + 1, y + 2, 3, 1, main)
    art.rect(x + 1, y + 4, 2, 1, '#9a98a4')
    if (motion > 0) art.set(x + motion, y + 3 - (motion % 2), '#2b2a35')
    art.set(hand.x, hand.y - 1, '#2b2a35')
  },
  designer(art, hand, pal, main, motion) {
    const lift = [0, 1, 2, 1, 0][motion] ?? 0
    for (let i = 1; i <= 3; i++) art.set(hand.x + i - 1, hand.y - i - lift, '#8a5a32')
    art.rect(hand.x + 2, hand.y - 5 - lift, 2, 2, pal.trim)
    if (motion > 0) art.set(hand.x + 4, hand.y - 6 - lift + motion, pal.trim, 'fx')
  },
  tl(art, hand, pal, main, motion, L) {
    // An open laptop held at the waist: a lit screen on a grey lid above the keyboard, a line
    // of code that grows while typing.
    const x = MID - 4
    const y = L.torsoTop + 5
    art.rect(x, y - 5, 9, 5, '#55536a')
    art.rect(x + 1, y - 4, 7, 3, motion % 2 ? '#8fe6ff' : '#6cc6ee')
    art.rect(x + 2, y - 3, 1 + (motion % 4), 1, '#1d3b52')
    art.rect(x - 1, y, 11, 1, pal.metal)
  },
  bootstrap(art, hand, pal, main, motion) {
    // A wrench that turns.
    const head = [[0, -4], [1, -4], [2, -3], [1, -4], [0, -4]][motion] ?? [0, -4]
    art.rect(hand.x, hand.y - 3, 1, 3, pal.metal)
    art.rect(hand.x - 1 + head[0], hand.y + head[1] - 1, 3, 2, pal.metal)
    art.set(hand.x + head[0], hand.y + head[1] - 1, null)
  },
  fb(art, hand, pal, main, motion) {
    // A hammer: up, over, down on the strike.
    const swing = [[0, -4], [1, -4], [2, -2], [1, -3], [0, -4]][motion] ?? [0, -4]
    art.rect(hand.x, hand.y - 3, 1, 3, '#8a5a32')
    art.rect(hand.x - 1 + swing[0], hand.y + swing[1] - 1, 3, 2, pal.metal)
    if (motion === 2) {
      art.set(hand.x + 4, hand.y - 1, pal.trim, 'fx')
      art.set(hand.x + 5, hand.y - 3, pal.trim, 'fx')
    }
  },
  quality(art, hand, pal, main, motion) {
    // A magnifying glass that sweeps left and right.
    const sweep = [0, -1, -2, -1, 0][motion] ?? 0
    const cx = hand.x + 1 + sweep
    const cy = hand.y - 4
    art.rect(hand.x, hand.y - 1, 1, 1, '#3a3948')
    art.rect(cx - 1, cy - 2, 3, 1, pal.metal)
    art.rect(cx - 1, cy + 2, 3, 1, pal.metal)
    art.rect(cx - 2, cy - 1, 1, 3, pal.metal)
    art.rect(cx + 2, cy - 1, 1, 3, pal.metal)
    art.rect(cx - 1, cy - 1, 3, 3, '#bfe8ff')
    art.set(cx - 1, cy - 1, '#ffffff')
  },
  devops(art, hand, pal, main, motion) {
    // A small rocket that lifts off the palm while working.
    const lift = motion > 0 ? [0, 1, 2, 1, 0][motion] ?? 0 : 0
    const x = hand.x
    const y = hand.y - 6 - lift
    art.set(x, y, '#ff5a5a')
    art.rect(x - 1, y + 1, 3, 4, '#f2f2f2')
    art.set(x, y + 2, main)
    art.set(x - 2, y + 4, '#ff5a5a')
    art.set(x + 2, y + 4, '#ff5a5a')
    if (motion > 0) {
      art.set(x, y + 5, '#ffb13b', 'fx')
      if (lift > 1) art.set(x, y + 6, '#ff5a5a', 'fx')
    }
  },
  tobrel(art, hand, pal, main, motion) {
    // A tall staff with a glowing orb.
    art.rect(hand.x, hand.y - 12, 1, 14, '#8a5a32')
    art.rect(hand.x - 1, hand.y - 15, 3, 3, pal.trim)
    art.set(hand.x, hand.y - 14, '#ffffff')
    if (motion % 2 === 1) {
      art.set(hand.x - 2, hand.y - 16, pal.trim, 'fx')
      art.set(hand.x + 2, hand.y - 12, pal.trim, 'fx')
    }
  },
}

function themeFeature(art, L, pal, main, pose, atlas) {
  switch (pal.feature) {
    case 'visor': {
      // Flight suit: collar ring and a mission patch.
      art.rect(MID - 3, L.torsoTop, 7, 1, pal.metal)
      art.rect(L.left + 1, L.torsoTop + 2, 2, 2, pal.trim)
      art.set(L.left + 1, L.torsoTop + 2, main)
      break
    }
    case 'bubble': {
      // A glass diving helmet, see-through, around the head.
      const t = L.headTop - (atlas === 'tobrel' ? 7 : 3)
      const glass = 'rgba(150,230,255,0.32)'
      const rim = 'rgba(200,245,255,0.75)'
      const top = t
      const bottom = L.torsoTop
      for (let y = top; y <= bottom; y++) {
        const edge = y === top || y === bottom
        const w = edge ? 7 : y === top + 1 || y === bottom - 1 ? 11 : 13
        for (let x = MID - (w >> 1); x <= MID + (w >> 1); x++) {
          const ring = edge || x === MID - (w >> 1) || x === MID + (w >> 1)
          art.set(x, y, ring ? rim : glass, 'fx')
        }
      }
      if (pose.fxBubbles) {
        art.set(MID + 7, top - 1 - pose.fxBubbles, rim, 'fx')
        art.set(MID + 8, top + 2 - pose.fxBubbles, rim, 'fx')
      }
      break
    }
    case 'goggles': {
      if (atlas === 'tobrel') break
      const y = L.headTop + 1
      art.rect(MID - 4, y, 9, 1, '#5a3d22')
      art.rect(MID - 3, y - 1, 2, 2, '#ffb13b')
      art.rect(MID + 2, y - 1, 2, 2, '#ffb13b')
      art.rect(MID - 2, L.torsoTop, 5, 1, pal.trim) // scarf
      art.rect(MID + 2, L.torsoTop + 1, 1, 2, pal.trim)
      break
    }
    case 'stripes': {
      if (L.build === 'robe') break
      for (let y = L.torsoTop + 1; y < L.torsoBottom; y += 2) art.rect(L.left, y, L.right - L.left + 1, 1, pal.trim)
      art.rect(MID - 1, L.torsoTop, 3, 1, '#d8403a') // neckerchief
      art.set(MID, L.torsoTop + 1, '#d8403a')
      break
    }
    case 'neon': {
      // A glow in the figure's own colour, one cell outside the outline.
      pal.glow = main
      break
    }
    case 'cape': {
      art.rect(L.left - 1, L.torsoTop, L.right - L.left + 3, L.torsoBottom - L.torsoTop + 4, shade(pal.trim, -0.45), 'back')
      art.rect(L.left, L.torsoBottom - 1, L.right - L.left + 1, 1, '#5a3a1e')
      art.set(MID, L.torsoBottom - 1, pal.trim)
      break
    }
    default:
      break
  }
}

function drawMark(art, L, mark, pal) {
  if (!mark) return
  const t = L.headTop
  if (mark === 'alert' || mark === 'alert-big') {
    // A speech bubble with "!" beside the head.
    const big = mark === 'alert-big'
    const x = MID + 6
    const y = t - (big ? 6 : 5)
    art.rect(x, y, 5, big ? 7 : 6, '#fff6d6', 'fx')
    art.rect(x + 2, y + 1, 1, big ? 3 : 2, '#d8402f', 'fx')
    art.set(x + 2, y + (big ? 5 : 4), '#d8402f', 'fx')
    art.set(x, y + (big ? 7 : 6), '#fff6d6', 'fx')
    return
  }
  if (mark === 'stars' || mark === 'stars-2') {
    const spots = mark === 'stars' ? [[MID - 8, t - 1], [MID + 8, t + 1]] : [[MID - 7, t - 3], [MID + 7, t - 2], [MID - 9, t + 3]]
    for (const [x, y] of spots) {
      art.set(x, y, pal.trim, 'fx')
      art.set(x - 1, y, pal.trim, 'fx')
      art.set(x + 1, y, pal.trim, 'fx')
      art.set(x, y - 1, pal.trim, 'fx')
      art.set(x, y + 1, pal.trim, 'fx')
    }
    return
  }
  if (mark === 'check') {
    const x = MID + 7
    const y = t - 2
    const green = '#62dd9d'
    art.set(x, y + 2, green, 'fx')
    art.set(x + 1, y + 3, green, 'fx')
    art.set(x + 2, y + 2, green, 'fx')
    art.set(x + 3, y + 1, green, 'fx')
    art.set(x + 4, y, green, 'fx')
  }
}

const outlineNeighbours = [[1, 0], [-1, 0], [0, 1], [0, -1]]

function outline(art, color, glow) {
  const filled = (x, y) =>
    x >= 0 && y >= 0 && x < ART_W && y < ART_H && (art.body[y * ART_W + x] !== null || art.back[y * ART_W + x] !== null)
  const edge = []
  for (let y = 0; y < ART_H; y++)
    for (let x = 0; x < ART_W; x++) {
      if (filled(x, y)) continue
      if (outlineNeighbours.some(([dx, dy]) => filled(x + dx, y + dy))) edge.push([x, y])
    }
  for (const [x, y] of edge) art.set(x, y, color, 'back')
  if (!glow) return
  const lit = (x, y) => x >= 0 && y >= 0 && x < ART_W && y < ART_H && art.back[y * ART_W + x] !== null
  const halo = []
  for (let y = 0; y < ART_H; y++)
    for (let x = 0; x < ART_W; x++)
      if (!lit(x, y) && art.body[y * ART_W + x] === null && outlineNeighbours.some(([dx, dy]) => lit(x + dx, y + dy)))
        halo.push([x, y])
  const [r, g, b] = [1, 3, 5].map((i) => Number.parseInt(glow.slice(i, i + 2), 16))
  for (const [x, y] of halo) art.set(x, y, `rgba(${r},${g},${b},0.35)`, 'back')
}

/**
 * One frame: `atlas` picks the figure, `pal` the theme palette and `look` the figure's own
 * colours; `pose` says where arms, eyes, mouth and body are.
 * Returns rows of colour texts ("#rrggbb" or "rgba(…)") or null for transparent, plus the shadow.
 */
export function drawFrame(atlas, pal, look, pose) {
  const art = new Art()
  const L = layout(atlas, pose)
  const main = look.main
  const p = { ...pal, hairColor: look.hair, accentShirt: look.accent, glow: null }
  themeFeature(art, L, p, main, pose, atlas)
  if (L.build !== 'robe') drawLegs(art, L, p)
  drawTorso(art, L, p, main)
  const sleeve = L.build === 'coat' ? main : shade(main, -0.12)
  const leftHand = drawArm(art, 'left', pose.armL, L, sleeve, look.skin)
  drawHead(art, L, p, { ...look, eyes: pose.eyes, mouth: pose.mouth })
  if (atlas !== 'tobrel' && atlas !== 'fb' && atlas !== 'bootstrap' && atlas !== 'designer') drawHair(art, L, look.hair)
  if (atlas === 'fb' || atlas === 'bootstrap' || atlas === 'designer') art.rect(MID - 4, L.headTop, 9, 1, look.hair)
  headgear[atlas](art, L, p, main, pose)
  // The prop's arm is drawn after the head so the hand holds the prop in front.
  const rightHand = drawArm(art, 'right', pose.armR, L, sleeve, look.skin)
  props[atlas](art, rightHand, p, main, pose.motion, L)
  if (atlas === 'designer' && pose.armL !== 'up') {
    // The palette board in the other hand.
    art.rect(leftHand.x - 2, leftHand.y - 1, 3, 2, '#c9a56a')
    art.set(leftHand.x - 2, leftHand.y - 1, '#e0574f')
    art.set(leftHand.x - 1, leftHand.y, '#4f8fe0')
  }
  outline(art, p.outline, p.glow)
  drawMark(art, L, pose.mark, p)
  const shadowHalf = pose.dy < -1 ? 3 : pose.dy < 0 ? 4 : 5
  return { art, shadow: { y: 26, from: MID - shadowHalf, to: MID + shadowHalf } }
}
