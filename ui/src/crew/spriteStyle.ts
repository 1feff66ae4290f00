// The inline style that shows one frame: the whole sheet, scaled, moved behind a box the size of
// the crop, so a frame change costs no decoding and no request. Until the sheet is decoded the
// box is a placeholder of the same size.
import { atlasCrop, atlasGrid, atlasHeight, atlasUrl, atlasWidth } from './atlases'
import { sheetDecoded } from './sheets'

export function spriteWidth(height: number): number {
  return Math.round((atlasCrop.w * height) / atlasCrop.h)
}

export function placeholderStyle(width: number, height: number): string {
  return `width:${width}px;height:${height}px;background:var(--color-nav-active);flex-shrink:0`
}

export function spriteStyle(atlas: string, theme: string, row: number, col: number, height: number, extra?: string): string {
  const width = spriteWidth(height)
  const url = atlasUrl(atlas, theme)
  let style: string
  if (url === undefined || !sheetDecoded(url)) {
    style = placeholderStyle(width, height)
  } else {
    const c = height / atlasCrop.h
    const x = -(col * atlasGrid.cellW + atlasCrop.x) * c
    const y = -(row * atlasGrid.cellH + atlasCrop.y) * c
    style = [
      `width:${width}px`,
      `height:${height}px`,
      `background-image:url("${url}")`,
      `background-position:${x}px ${y}px`,
      `background-size:${atlasWidth * c}px ${atlasHeight * c}px`,
      'background-repeat:no-repeat',
      'image-rendering:pixelated',
      'flex-shrink:0',
    ].join(';')
  }
  return extra ? `${style};${extra}` : style
}
