import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { openContext, openOnboardedPage, screenshot, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()

const tokens: Record<string, string> = {
  '--color-bg': '#1d1c25',
  '--color-card': '#282734',
  '--color-recessed': '#1d1c25',
  '--color-hover': '#32313f',
  '--color-nav-active': '#32313f',
  '--color-border': '#3a3948',
  '--color-border-strong': '#4a4857',
  '--color-divider': '#2b2a36',
  '--color-good': '#62dd9d',
  '--color-warn': '#ffd23f',
  '--color-text': '#f4f1ea',
  '--color-text-2': '#b3b0bd',
  '--color-text-3': '#7d7a89',
  '--color-muted': '#6a6776',
  '--color-faint': '#4a4857',
  '--color-placeholder': '#7d7a89',
  '--color-brand': '#e48cf3',
  '--color-attention': '#ffd23f',
  '--color-info': '#7fb2ff',
  '--color-bad': '#f0836f',
  '--color-black': '#000',
  '--color-white': '#fff',
  '--text-2xs': '12px',
  '--text-xs': '13px',
  '--text-sm': '14px',
  '--text-base': '16px',
  '--text-md': '17px',
  '--text-lg': '19px',
  '--text-xl': '20px',
  '--font-weight-medium': '500',
  '--font-weight-semibold': '600',
  '--font-weight-bold': '700',
  '--tracking-wide': '0.12em',
  '--tracking-label': '0.08em',
  '--tracking-wordmark': '0.2em',
  '--leading-snug': '1.375',
  '--radius-md': '0.375rem',
  '--radius-nav': '10px',
  '--radius-input': '12px',
  '--radius-card': '18px',
  '--radius-panel': '22px',
  '--radius-portrait': '24px',
  '--radius-pill': '999px',
  '--spacing': '0.25rem',
  '--container-sm': '24rem',
  '--container-md': '28rem',
  '--container-lg': '32rem',
  '--container-2xl': '42rem',
  '--container-3xl': '48rem',
}

const css = (page: Page, selector: string, property: string) =>
  page.locator(selector).first().evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property)

async function board(width: number, height = 800, reducedMotion?: 'reduce') {
  const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board', { width, height, reducedMotion })
  await expect.poll(() => page.locator('main h1').textContent()).toBe('board')
  return page
}

describe('stylesheet', () => {
  it('puts every token on the root, the body rules in place and fonts from this origin only', async () => {
    const requested: string[] = []
    const context = await openContext(files.browser)
    context.on('request', (r) => requested.push(r.url()))
    await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
    const page = await context.newPage()
    await page.goto(`${files.runtime.origin}/#/board`)
    await expect.poll(() => page.locator('main h1').textContent()).toBe('board')
    const values = await page.evaluate((names) => {
      const style = getComputedStyle(document.documentElement)
      return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]))
    }, Object.keys(tokens))
    // Compare as the minifier writes numbers: ".375rem" for "0.375rem".
    const plain = (o: Record<string, string>) =>
      Object.fromEntries(Object.entries(o).map(([k, v]) => [k, v.replace(/^0\./, '.')]))
    expect(plain(values)).toEqual(plain(tokens))
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--font-mono'))).toContain(
      'JetBrains Mono',
    )
    expect(await css(page, 'body', 'background-color')).toBe('rgb(29, 28, 37)')
    expect(await css(page, 'body', 'color')).toBe('rgb(244, 241, 234)')
    expect(await css(page, 'body', 'line-height')).toBe(`${16 * 1.55}px`)
    expect(await css(page, 'body', 'overflow-x')).toBe('hidden')
    // Draw some monospace text so the font faces load.
    await page.evaluate(async () => {
      const el = document.createElement('code')
      el.className = 'font-mono'
      el.textContent = 'mono ábc'
      document.body.append(el)
      await document.fonts.ready
    })
    await expect
      .poll(() => page.evaluate(() => [...document.fonts].some((f) => f.family.includes('JetBrains Mono') && f.status === 'loaded')))
      .toBe(true)
    expect(requested.some((u) => /\/assets\/jetbrains-mono-latin-400-normal-[\w-]{8}\.woff2$/.test(u))).toBe(true)
    expect(requested.filter((u) => !u.startsWith(files.runtime.origin) && !u.startsWith('data:'))).toEqual([])
    await page.context().close()
  })

  it.each([
    [1280, '38px', '24px', '20px'],
    [901, '38px', '24px', '20px'],
    [900, '30px', '14px', '16px'],
    [560, '24px', '14px', '16px'],
  ])('at %ipx the heading is %s and the main area pads %s by %s', async (width, heading, side, top) => {
    const page = await board(width)
    expect(await css(page, '.route-heading', 'font-size')).toBe(heading)
    expect(await css(page, '.app-main', 'padding-left')).toBe(side)
    expect(await css(page, '.app-main', 'padding-top')).toBe(top)
    expect(await css(page, '.app-header', 'padding-left')).toBe(width > 900 ? '24px' : '14px')
    await page.context().close()
  })

  // The dock is at the foot of the page, so the panel opens upward from its summary, over the
  // page: aligned to the summary's right at full width, spanning the dock's width when narrow.
  it.each([
    [1280, 'right'],
    [900, 'both'],
  ])('at %ipx the dock’s system details content opens upward, aligned %s', async (width, aligned) => {
    const page = await board(width)
    const placed = await page.evaluate(() => {
      const dock = document.createElement('div')
      dock.className = 'engagement-command-dock'
      dock.innerHTML =
        '<div>bar</div><details class="system-details" open><summary class="system-details-summary">S</summary>' +
        '<div class="system-details-content">details</div></details>'
      document.body.append(dock)
      const details = dock.querySelector('.system-details')!.getBoundingClientRect()
      const summary = dock.querySelector('summary')!.getBoundingClientRect()
      const content = dock.querySelector<HTMLElement>('.system-details-content')!
      const box = content.getBoundingClientRect()
      return {
        position: getComputedStyle(content).position,
        gapAboveSummary: Math.round(summary.top - box.bottom),
        fromRight: Math.round(details.right - box.right),
        fromLeft: Math.round(box.left - details.left),
      }
    })
    expect(placed).toMatchObject({ position: 'absolute', gapAboveSummary: 6, fromRight: 0 })
    if (aligned === 'both') expect(placed.fromLeft).toBe(0)
    await page.context().close()
  })

  it.each([1280, 560])('at %ipx a bare route keeps its main area without spacing', async (width) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/welcome', { width })
    await expect.poll(() => page.locator('main h1').textContent()).toBe('Welcome')
    const padding = await page.locator('#main-content').evaluate((el) => {
      const s = getComputedStyle(el)
      return [s.paddingTop, s.paddingRight, s.paddingBottom, s.paddingLeft]
    })
    expect(padding).toEqual(['0px', '0px', '0px', '0px'])
    await page.context().close()
  })

  it.each([
    ['no-preference', 'zn-breathe', 'zn-spin'],
    ['reduce', 'none', 'none'],
  ] as const)('motion with %s preference', async (preference, breathe, spin) => {
    const page = await board(1280, 800, preference === 'reduce' ? 'reduce' : undefined)
    await page.evaluate(() => {
      for (const cls of ['zn-breathe', 'zn-spin']) {
        const el = document.createElement('span')
        el.className = cls
        el.textContent = cls
        document.body.append(el)
      }
    })
    expect(await css(page, '.zn-breathe', 'animation-name')).toBe(breathe)
    expect(await css(page, '.zn-spin', 'animation-name')).toBe(spin)
    if (preference === 'reduce') expect(await css(page, '.zn-breathe', 'opacity')).toBe('1')
    await page.context().close()
  })

  it('rings keyboard focus in the info colour', async () => {
    const page = await board(1280)
    await page.keyboard.press('Tab')
    const ring = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement!)
      return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset]
    })
    expect(ring).toEqual(['solid', '3px', 'rgb(127, 178, 255)', '3px'])
    await page.context().close()
  })

  it.each([
    [1280, 800, 'shell-1280x800'],
    [560, 800, 'shell-560'],
  ])('screenshot at %ix%i', async (width, height, name) => {
    const page = await board(width, height)
    await page.evaluate(() => document.fonts.ready)
    expect(await screenshot(page, name)).toMatch(/\.png$/)
    const welcome = await openOnboardedPage(files.browser, files.runtime.origin, '#/welcome', { width, height })
    await expect.poll(() => welcome.locator('main h1').textContent()).toBe('Welcome')
    await screenshot(welcome, `${name}-welcome`)
    await welcome.context().close()
    await page.context().close()
  })
})
