// @vitest-environment node
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { atlasIds, crop, drawAtlas, encodeAtlas, grid, height, width } from '../../scripts/atlases/atlas.mjs'
import { atlasPairs, generateAtlases } from '../../scripts/atlases/generate.mjs'
import { atlasIds as interfaceAtlasIds } from '../../src/crew/roles'
import { themes } from '../../src/crew/packs'

// Columns each row (sprite state) uses: idle 4, blink 4, working 8, done 6, needs-you 5.
const usedColumns = [4, 4, 8, 6, 5]

let outDir: string
beforeAll(async () => {
  outDir = await mkdtemp(join(tmpdir(), 'corvane-atlases-'))
  await generateAtlases({ outDir, force: true })
}, 180_000)
afterAll(() => rm(outDir, { recursive: true, force: true }))

/** The RGBA bytes of one cell's crop box, as one string for comparing. */
function cropBox(pixels: Buffer, row: number, col: number): Buffer {
  const rows: Buffer[] = []
  for (let y = 0; y < crop.h; y++) {
    const start = ((row * grid.cellH + crop.y + y) * width + col * grid.cellW + crop.x) * 4
    rows.push(pixels.subarray(start, start + crop.w * 4))
  }
  return Buffer.concat(rows)
}

function cellIsEmpty(pixels: Buffer, row: number, col: number): boolean {
  for (let y = 0; y < grid.cellH; y++) {
    const start = ((row * grid.cellH + y) * width + col * grid.cellW) * 4
    for (let i = start + 3; i < start + grid.cellW * 4; i += 4) if (pixels[i] !== 0) return false
  }
  return true
}

// Drawing is CPU-bound; a machine busy with other builds may take seconds per sheet.
describe('sprite atlas generator', { timeout: 120_000 }, () => {
  it('draws one RGBA PNG of 3200 x 2000 for every figure and theme the interface names', async () => {
    expect([...atlasIds]).toEqual([...interfaceAtlasIds])
    expect(atlasPairs.map((p) => `${p.atlas}-${p.theme}`).sort()).toEqual(
      interfaceAtlasIds.flatMap((a) => themes.map((t) => `${a}-${t}`)).sort(),
    )
    const files = (await readdir(outDir)).filter((f) => f.endsWith('.png'))
    expect(files.sort()).toEqual(atlasPairs.map((p) => `${p.atlas}-${p.theme}.png`).sort())
    for (const file of files) {
      const png = await readFile(join(outDir, file))
      expect(png.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))
      expect(png.toString('latin1', 12, 16)).toBe('IHDR')
      expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([3200, 2000])
      expect([png[24], png[25]]).toEqual([8, 6]) // 8 bits per channel, RGB with alpha
    }
  })

  it('gives identical bytes on every run and keeps an unchanged set', async () => {
    for (const { atlas, theme } of [atlasPairs[0]!, atlasPairs[30]!, atlasPairs.at(-1)!]) {
      expect(encodeAtlas(atlas, theme).equals(await readFile(join(outDir, `${atlas}-${theme}.png`)))).toBe(true)
    }
    expect((await generateAtlases({ outDir })).generated).toBe(0)
  })

  it('draws a different pose in every used cell and leaves the others clear', () => {
    const pixels = drawAtlas('fb', 'studio')
    expect(pixels.length).toBe(width * height * 4)
    for (let row = 0; row < grid.rows; row++) {
      const seen = new Set<string>()
      for (let col = 0; col < grid.cols; col++) {
        if (col >= usedColumns[row]!) {
          expect(cellIsEmpty(pixels, row, col), `row ${row} col ${col}`).toBe(true)
          continue
        }
        const box = cropBox(pixels, row, col)
        expect(box.some((b, i) => i % 4 === 3 && b === 255), `row ${row} col ${col}`).toBe(true)
        seen.add(box.toString('base64'))
      }
      expect(seen.size, `row ${row}`).toBe(usedColumns[row])
    }
  })

  it('draws nine different figures, and each theme differently', () => {
    const idle = (atlas: string, theme: string) => cropBox(drawAtlas(atlas, theme), 0, 0).toString('base64')
    expect(new Set(atlasIds.map((a) => idle(a, 'studio'))).size).toBe(9)
    expect(new Set(themes.map((t) => idle('tobrel', t))).size).toBe(themes.length)
  })
})
