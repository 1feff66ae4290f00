// Sprites in a real browser: the placeholder until a sheet is decoded, the frame rates, and a
// hidden page that holds every sprite still and goes on where it was once shown.
import type { BrowserContext, Page } from 'playwright-core'
import { beforeAll, describe, expect, it } from 'vitest'
import { openContext, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()
beforeAll(async () => {
  // No plan in flight: the launcher shows its entry shell with Tobrel and the crew.
  await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 200, body: [] })
})

interface SheetGate {
  __decodes: string[]
  __releaseSheets: () => void
}

/** Every decode() of an image waits until the test releases the sheets; each is recorded. */
async function holdDecodes(context: BrowserContext) {
  await context.addInitScript(() => {
    const w = window as unknown as SheetGate
    const held: Array<() => void> = []
    let released = false
    w.__decodes = []
    const decode = HTMLImageElement.prototype.decode
    HTMLImageElement.prototype.decode = function (this: HTMLImageElement) {
      w.__decodes.push(new URL(this.src).pathname)
      const decoding = decode.call(this)
      if (released) return decoding
      return new Promise<void>((resolve, reject) => held.push(() => void decoding.then(resolve, reject)))
    }
    w.__releaseSheets = () => {
      released = true
      for (const go of held.splice(0)) go()
    }
  })
}

/** Counts every run of an interval's function while `__countIntervals` is set, however early it was set up. */
async function countIntervalRuns(context: BrowserContext) {
  await context.addInitScript(() => {
    const w = window as unknown as { __countIntervals: boolean; __intervalRuns: number }
    w.__countIntervals = false
    w.__intervalRuns = 0
    const setIntervalOf = window.setInterval
    window.setInterval = ((handler: TimerHandler, ms?: number, ...rest: unknown[]) =>
      setIntervalOf(() => {
        if (w.__countIntervals) w.__intervalRuns++
        if (typeof handler === 'function') (handler as (...a: unknown[]) => void)(...rest)
      }, ms)) as typeof setInterval
  })
}

async function openLauncher(): Promise<Page> {
  const context = await openContext(files.browser)
  await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
  await holdDecodes(context)
  await countIntervalRuns(context)
  const page = await context.newPage()
  await page.goto(`${files.runtime.origin}/#/`)
  await page.getByTestId('launch-entry-shell').waitFor()
  return page
}

const tobrel = '[data-testid="launch-entry-shell"] [data-role="Tobrel"]'
const frameStyle = (page: Page) => page.locator(`${tobrel} [aria-hidden="true"]`).getAttribute('style')
/** The sheet column the launcher's 88 px Tobrel shows, from its background position. */
async function column(page: Page): Promise<number> {
  const style = (await frameStyle(page)) ?? ''
  const x = Number(/background-position:\s*(-?[\d.]+)px/.exec(style)?.[1])
  return Math.round(((-x * 335) / 88 - 55) / 400)
}

/** Moves the paused clock 1 ms at a time until the shown column changes; returns the new one. */
async function nextFrame(page: Page, limitMs = 400): Promise<number> {
  const from = await column(page)
  for (let ms = 0; ms < limitMs; ms++) {
    await page.clock.runFor(1)
    const now = await column(page)
    if (now !== from) return now
  }
  throw new Error(`no frame change in ${limitMs} ms`)
}

async function setHidden(page: Page, hidden: boolean) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') })
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h })
    document.dispatchEvent(new Event('visibilitychange'))
  }, hidden)
}

// Idle shows columns 0, 1, 2, 3, 2, 1 for 310, 90, 160, 90, 160 and 90 ms.
const idleMs: Record<number, number> = { 0: 310, 1: 90, 2: 160, 3: 90 }

describe('sprites', () => {
  it('show their placeholder until their sheet is decoded, decode each sheet once, then animate at their rates', async () => {
    const page = await openLauncher()
    // The sheets have arrived, but none is decoded yet: every sprite is a placeholder.
    await page.waitForFunction(() => {
      const probes = [...document.querySelectorAll<HTMLImageElement>('[data-testid="sprite-avatar"] img')]
      return probes.length >= 9 && probes.every((p) => p.complete && p.naturalWidth === 3200)
    })
    await page.clock.runFor(2_000)
    const frames = page.locator('[data-testid="sprite-avatar"] [aria-hidden="true"]')
    for (const style of await frames.evaluateAll((els) => els.map((el) => el.getAttribute('style') ?? '')))
      expect(style).toMatch(/^width: \d+px; height: \d+px; background: var\(--color-nav-active\); flex-shrink: 0;$/)

    await page.evaluate(() => (window as unknown as SheetGate).__releaseSheets())
    await expect.poll(() => frameStyle(page)).toContain('/assets/tobrel-studio-')
    expect(await frameStyle(page)).toContain('width: 79px; height: 88px;')
    // Nine sprites, nine sheets, one decode each.
    const decodes = await page.evaluate(() => (window as unknown as SheetGate).__decodes)
    const sheets = await page
      .locator('[data-testid="sprite-avatar"] img')
      .evaluateAll((els) => [...new Set(els.map((el) => new URL((el as HTMLImageElement).src).pathname))])
    expect(sheets).toHaveLength(9)
    expect([...decodes].sort()).toEqual([...sheets].sort())

    // Time moves only when the test moves it: find the start of column 0, then follow one cycle.
    await page.clock.pauseAt(new Date((await page.evaluate(() => Date.now())) + 1_000))
    for (let i = 0; i < 8 && (await nextFrame(page)) !== 0; i++);
    expect(await column(page)).toBe(0)
    for (const next of [1, 2, 3, 2, 1, 0]) {
      const shown = await column(page)
      await page.clock.runFor(idleMs[shown]! - 1)
      expect(await column(page)).toBe(shown)
      await page.clock.runFor(1)
      expect(await column(page)).toBe(next)
    }
    await page.context().close()
  })

  it('run no timer while the page is hidden and go on where they were once it is shown', async () => {
    const page = await openLauncher()
    await page.evaluate(() => (window as unknown as SheetGate).__releaseSheets())
    // Every sprite shows its sheet: from here on only timers change what they show.
    const placeholders = () =>
      page
        .locator('[data-testid="sprite-avatar"] [aria-hidden="true"], [data-testid="companion-sprite"]')
        .evaluateAll((els) => els.filter((el) => !el.getAttribute('style')?.includes('background-image')).length)
    await expect.poll(placeholders).toBe(0)
    await page.clock.pauseAt(new Date((await page.evaluate(() => Date.now())) + 1_000))
    // Stand 30 ms into a frame of Tobrel's idle cycle.
    const shown = await nextFrame(page)
    await page.clock.runFor(30)

    // Count the short timers the page starts, every run of an interval (the refresh, polls and
    // relative times included) and every frame change from here on.
    await page.evaluate(() => {
      const w = window as unknown as { __timeouts: number; __frames: number; __countIntervals: boolean }
      w.__timeouts = 0
      w.__frames = 0
      w.__countIntervals = true
      const setTimeoutOf = window.setTimeout
      window.setTimeout = ((...args: Parameters<typeof setTimeout>) => {
        // Requests of the 5 s refresh carry deadlines of 10 s and more; sprite frames and
        // moods last under 7 s.
        if ((args[1] ?? 0) < 10_000) w.__timeouts++
        return setTimeoutOf(...args)
      }) as typeof setTimeout
      new MutationObserver((changes) => (w.__frames += changes.length)).observe(document.body, {
        subtree: true,
        attributeFilter: ['style'],
      })
    })
    const counts = () => page.evaluate(() => {
      const w = window as unknown as { __timeouts: number; __frames: number; __intervalRuns: number }
      return [w.__timeouts, w.__intervalRuns, w.__frames]
    })
    await setHidden(page, true)
    expect(await page.evaluate(() => document.documentElement.hasAttribute('data-page-hidden'))).toBe(true)
    expect(await page.evaluate(() => getComputedStyle(document.body).animationPlayState)).toBe('paused')
    await page.clock.runFor(10_000)
    expect(await counts()).toEqual([0, 0, 0])
    expect(await column(page)).toBe(shown)

    // Shown again, the frame finishes the time it had left and the cycle goes on.
    await setHidden(page, false)
    expect(await page.evaluate(() => getComputedStyle(document.body).animationPlayState)).toBe('running')
    await page.clock.runFor(idleMs[shown]! - 30 - 1)
    expect(await column(page)).toBe(shown)
    await page.clock.runFor(1)
    expect(await column(page)).not.toBe(shown)
    await page.clock.runFor(5_000)
    // Shown, the timers run again: the frames' timeouts and the 5 s refresh's interval.
    const [timeouts, intervalRuns] = await counts()
    expect(timeouts).toBeGreaterThan(0)
    expect(intervalRuns).toBeGreaterThan(0)
    await page.context().close()
  })
})
