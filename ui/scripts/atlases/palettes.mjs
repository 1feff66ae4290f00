// One palette per art theme. `roles` gives each of the nine figures its main colour, in atlas
// order (po, ba, designer, tl, bootstrap, fb, quality, devops, tobrel); the rest is shared.

export const themes = {
  studio: {
    roles: ['#e0574f', '#4f8fe0', '#b86ee6', '#37b59c', '#f0a030', '#5cc95c', '#eceae4', '#7d83f2', '#6a4fb0'],
    trim: '#f6d96b',
    pants: '#3b3f58',
    shoes: '#221f2b',
    skins: ['#f2c7a0', '#c98e62', '#8d5a3b', '#e8b48a'],
    hair: ['#3a2718', '#e2b048', '#1c1a22', '#a0522d'],
    metal: '#b9c0cc',
    outline: '#0c0b10',
    feature: 'none',
  },
  'mission-control': {
    roles: ['#f06b3a', '#3d8df0', '#a66cf0', '#2fc3b0', '#f2b33a', '#66d06a', '#e9edf2', '#8c98ff', '#5f6b8a'],
    trim: '#f3f6fb',
    pants: '#d7dce6',
    shoes: '#4a5066',
    skins: ['#f0c6a4', '#b97d55', '#7a4c31', '#e2ad86'],
    hair: ['#2b211a', '#c98c3a', '#15141b', '#7b3f22'],
    metal: '#9fb3d1',
    outline: '#0a0c14',
    feature: 'visor',
  },
  'deep-sea': {
    roles: ['#ff7a59', '#2fa4d8', '#8f7bea', '#1fc4a6', '#f4b942', '#4fd39a', '#d8f3f1', '#5f8cf0', '#2c5f86'],
    trim: '#f4e27a',
    pants: '#1f4660',
    shoes: '#0f2433',
    skins: ['#efc3a0', '#c28560', '#85533a', '#e5b28e'],
    hair: ['#10343f', '#d9a443', '#1b1b24', '#6d3b24'],
    metal: '#b3d9e6',
    outline: '#04121c',
    feature: 'bubble',
  },
  skybound: {
    roles: ['#e8584a', '#4fa8ff', '#c07cff', '#3cc9b5', '#ffb13b', '#6fd35e', '#f4f7ff', '#7f95ff', '#8a6b3f'],
    trim: '#ffe68a',
    pants: '#6b5a45',
    shoes: '#3a2e22',
    skins: ['#f4cba6', '#cf9266', '#905d3e', '#ebb68d'],
    hair: ['#4a3322', '#eabb55', '#20202a', '#b0603a'],
    metal: '#c9d3e0',
    outline: '#100d0a',
    feature: 'goggles',
  },
  shipmates: {
    roles: ['#d8403a', '#2f6fd0', '#9a55d0', '#1f9c8c', '#e8952a', '#3fae56', '#f2f0ea', '#5a68d8', '#1f3a66'],
    trim: '#f2f0ea',
    pants: '#203a66',
    shoes: '#1a1a1a',
    skins: ['#f0c39c', '#c4885c', '#86553a', '#e6b088'],
    hair: ['#3b2a1c', '#dcae4e', '#151515', '#9a4a28'],
    metal: '#c8c2b0',
    outline: '#0b0c12',
    feature: 'stripes',
  },
  arcade: {
    roles: ['#ff4f8b', '#35c6ff', '#c64dff', '#2bffc6', '#ffcf2b', '#7dff4a', '#f7f7ff', '#7a7bff', '#ff8a3d'],
    trim: '#fffb8a',
    pants: '#2a1f4a',
    shoes: '#ff4fd8',
    skins: ['#ffd0b0', '#d9966a', '#9a6040', '#f2bb92'],
    hair: ['#ff4fd8', '#35c6ff', '#7dff4a', '#ffcf2b'],
    metal: '#e6e6ff',
    outline: '#120824',
    feature: 'neon',
  },
  'quest-party': {
    roles: ['#c2412f', '#3467b0', '#8a4bb5', '#2f8f6f', '#c98a2a', '#4f9a3a', '#e6dcc4', '#5a5aa8', '#4b2f7a'],
    trim: '#e8c05a',
    pants: '#5a4030',
    shoes: '#2e2218',
    skins: ['#efc49e', '#c08558', '#825236', '#e3ad83'],
    hair: ['#4a2e1a', '#d8a848', '#1e1a18', '#8e3f22'],
    metal: '#c0c4c8',
    outline: '#0f0b08',
    feature: 'cape',
  },
}

export const themeNames = Object.keys(themes)

/** "#rrggbb" (optionally with alpha 0–255) as [r, g, b, a]. */
export function rgba(hex, alpha = 255) {
  const n = Number.parseInt(hex.slice(1), 16)
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255, alpha]
}

/** The colour a shade lighter (t > 0) or darker (t < 0), as "#rrggbb". */
export function shade(hex, t) {
  const [r, g, b] = rgba(hex)
  const mix = (c) => Math.round(t >= 0 ? c + (255 - c) * t : c * (1 + t))
  return '#' + [mix(r), mix(g), mix(b)].map((c) => c.toString(16).padStart(2, '0')).join('')
}
