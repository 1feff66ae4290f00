// Lays the frames of one figure out as a sprite sheet and encodes it as an RGBA PNG.
import pngjs from 'pngjs'
import { ART_H, ART_W, drawFrame } from './figure.mjs'
import { framePoses } from './poses.mjs'
import { themes } from './palettes.mjs'

export const atlasIds = ['po', 'ba', 'designer', 'tl', 'bootstrap', 'fb', 'quality', 'devops', 'tobrel']
export const grid = { cols: 8, rows: 5, cellW: 400, cellH: 400 }
export const crop = { x: 55, y: 25, w: 300, h: 335 }
export const width = grid.cols * grid.cellW
export const height = grid.rows * grid.cellH

/** Side of one art pixel in image pixels; the art grid fills the crop box's width, feet on its floor. */
const BLOCK = 12
const ORIGIN_X = crop.x + (crop.w - ART_W * BLOCK) / 2
const ORIGIN_Y = crop.y + crop.h - ART_H * BLOCK

const parsed = new Map()
function parseColor(text) {
  let c = parsed.get(text)
  if (c) return c
  if (text.startsWith('#')) {
    const n = Number.parseInt(text.slice(1, 7), 16)
    c = [(n >> 16) & 255, (n >> 8) & 255, n & 255, 255]
  } else {
    const [r, g, b, a] = text.slice(text.indexOf('(') + 1, -1).split(',').map(Number)
    c = [r, g, b, Math.round(a * 255)]
  }
  parsed.set(text, c)
  return c
}

/** Source over destination, both straight (not premultiplied) RGBA. */
function over(src, dst) {
  const sa = src[3] / 255
  const da = dst[3] / 255
  const oa = sa + da * (1 - sa)
  if (oa === 0) return [0, 0, 0, 0]
  const mix = (i) => Math.round((src[i] * sa + dst[i] * da * (1 - sa)) / oa)
  return [mix(0), mix(1), mix(2), Math.round(oa * 255)]
}

// The colour as one 32-bit word whose bytes in memory are r, g, b, a on any machine.
const word = new Uint8Array(4)
const wordView = new Uint32Array(word.buffer)
function packed(color) {
  word.set(color)
  return wordView[0]
}

const shadowColor = [0, 0, 0, 80]
const clear = [0, 0, 0, 0]

function paintCell(pixels, row, col, frame) {
  const { art, shadow } = frame
  const left = col * grid.cellW + ORIGIN_X
  const top = row * grid.cellH + ORIGIN_Y
  for (let y = 0; y < ART_H; y++) {
    for (let x = 0; x < ART_W; x++) {
      const i = y * ART_W + x
      let color = clear
      if (y === shadow.y && x >= shadow.from && x <= shadow.to) color = shadowColor
      if (art.back[i]) color = over(parseColor(art.back[i]), color)
      if (art.body[i]) color = over(parseColor(art.body[i]), color)
      if (art.fx[i]) color = over(parseColor(art.fx[i]), color)
      if (color[3] === 0) continue
      const value = packed(color)
      const first = (top + y * BLOCK) * width + left + x * BLOCK
      for (let by = 0; by < BLOCK; by++) {
        const rowStart = first + by * width
        for (let bx = 0; bx < BLOCK; bx++) pixels[rowStart + bx] = value
      }
    }
  }
}

/** The colours of one figure under one theme. */
export function figureLook(atlas, theme) {
  const pal = themes[theme]
  const i = atlasIds.indexOf(atlas)
  return {
    main: pal.roles[i],
    accent: pal.roles[(i + 3) % pal.roles.length],
    skin: pal.skins[i % pal.skins.length],
    hair: pal.hair[(i * 3 + 1) % pal.hair.length],
  }
}

/** The RGBA pixels of one atlas. */
export function drawAtlas(atlas, theme) {
  const pal = themes[theme]
  if (!pal || !atlasIds.includes(atlas)) throw new Error(`no figure for ${atlas}-${theme}`)
  const look = figureLook(atlas, theme)
  const data = Buffer.alloc(width * height * 4)
  const pixels = new Uint32Array(data.buffer, data.byteOffset, width * height)
  framePoses.forEach((poses, row) => poses.forEach((pose, col) => paintCell(pixels, row, col, drawFrame(atlas, pal, look, pose))))
  return data
}

/** The PNG file of one atlas; the same inputs always give the same bytes. */
export function encodeAtlas(atlas, theme) {
  const png = new pngjs.PNG({ width, height, colorType: 6, inputColorType: 6, inputHasAlpha: true })
  png.data = drawAtlas(atlas, theme)
  // One fixed filter: choosing per row costs five trial encodings of every row.
  return pngjs.PNG.sync.write(png, { colorType: 6, inputColorType: 6, inputHasAlpha: true, filterType: 4 })
}
