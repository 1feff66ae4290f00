import { flushPromises } from '@vue/test-utils'
import { beforeAll, describe, expect, it, vi } from 'vitest'
import { spriteStyle } from '../../src/crew/spriteStyle'

vi.mock('../../src/crew/atlases', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../src/crew/atlases')>()
  return { ...actual, atlasUrl: (atlas: string, theme: string) => (atlas === 'fb' ? `/assets/${atlas}-${theme}-abcdefgh.png` : undefined) }
})

const parse = (style: string) => Object.fromEntries(style.split(';').map((part) => part.split(/:(.*)/s).slice(0, 2)))

describe('spriteStyle', () => {
  beforeAll(async () => {
    // A sheet shows once it is decoded; until then the box is a placeholder of its size.
    expect(spriteStyle('fb', 'studio', 0, 0, 40)).toBe('width:36px;height:40px;background:var(--color-nav-active);flex-shrink:0')
    spriteStyle('fb', 'deep-sea', 0, 0, 40)
    await flushPromises()
  })

  it('shows the crop box at natural size at height 335', () => {
    expect(parse(spriteStyle('fb', 'studio', 2, 3, 335))).toEqual({
      width: '300px',
      height: '335px',
      'background-image': 'url("/assets/fb-studio-abcdefgh.png")',
      'background-position': '-1255px -825px',
      'background-size': '3200px 2000px',
      'background-repeat': 'no-repeat',
      'image-rendering': 'pixelated',
      'flex-shrink': '0',
    })
  })

  it('scales the whole sheet without rounding positions', () => {
    const style = parse(spriteStyle('fb', 'deep-sea', 4, 1, 40))
    const c = 40 / 335
    expect(style.width).toBe('36px')
    expect(style.height).toBe('40px')
    expect(style['background-position']).toBe(`${-455 * c}px ${-1625 * c}px`)
    expect(style['background-size']).toBe(`${3200 * c}px ${2000 * c}px`)
  })

  it('draws a placeholder block where the pair has no sheet, and appends extra style', () => {
    expect(spriteStyle('po', 'studio', 0, 0, 92)).toBe(
      'width:82px;height:92px;background:var(--color-nav-active);flex-shrink:0',
    )
    expect(spriteStyle('po', 'studio', 0, 0, 40, 'border-radius:6px')).toBe(
      'width:36px;height:40px;background:var(--color-nav-active);flex-shrink:0;border-radius:6px',
    )
  })
})
