// Where each role's sprite sheet lives and how a sheet is laid out. The sheets are drawn at build
// time into ../assets/atlases as "<atlas>-<theme>.png"; the build gives each a hashed file name.
import type { Theme } from './packs'
import type { AtlasId } from './roles'

export const atlasGrid = { cols: 8, rows: 5, cellW: 400, cellH: 400 } as const
/** The part of every cell that holds the character; only this box is ever shown. */
export const atlasCrop = { x: 55, y: 25, w: 300, h: 335 } as const
export const atlasWidth = atlasGrid.cols * atlasGrid.cellW
export const atlasHeight = atlasGrid.rows * atlasGrid.cellH

const built = import.meta.glob<string>('../assets/atlases/*.png', { eager: true, query: '?url', import: 'default' })

/** Built URL by "<atlas>-<theme>". */
export const atlasUrls: Readonly<Record<string, string>> = Object.fromEntries(
  Object.entries(built).map(([path, url]) => [path.slice(path.lastIndexOf('/') + 1, -'.png'.length), url]),
)

export function atlasUrl(atlas: AtlasId | string, theme: Theme | string): string | undefined {
  return atlasUrls[`${atlas}-${theme}`]
}
