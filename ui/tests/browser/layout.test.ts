// Screens that fit: every route without sideways overflow when a plan has a long unbroken title,
// the dock's system details opening where they can be read, toasts clear of the dock and the
// companion, the board's six columns, the phase rail's current phase in view, and the focus
// after actions that disable or replace the focused control.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { holdRequests, openOnboardedPage, screenshot, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile({ reseed: true })

const longTitle = 'Rebuild_' + 'x'.repeat(224) + '_the_end'

/** Serves every plan, and the in-flight plan's page, under a 240-character unbroken title. */
async function longTitles() {
  const plans = (await files.runtime.control('/plans')) as { plan_id: string; title: string }[]
  await files.runtime.control('/__test/overrides', {
    method: 'GET',
    path: '/plans',
    status: 200,
    body: plans.map((p) => ({ ...p, title: longTitle })),
  })
  for (const id of ['EP-0002', 'EP-0003']) {
    const detail = (await files.runtime.control(`/plans/${id}`)) as Record<string, unknown>
    await files.runtime.control('/__test/overrides', {
      method: 'GET',
      path: `/plans/${id}`,
      status: 200,
      body: { ...detail, title: longTitle },
    })
  }
}

const overflow = (page: Page) =>
  page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: window.innerWidth }))

/** The share of an element's box that lies inside the viewport. */
const insideViewport = (page: Page, testid: string) =>
  page.getByTestId(testid).evaluate((el) => {
    const r = el.getBoundingClientRect()
    const w = Math.max(0, Math.min(r.right, window.innerWidth) - Math.max(r.left, 0))
    const h = Math.max(0, Math.min(r.bottom, window.innerHeight) - Math.max(r.top, 0))
    return r.width * r.height === 0 ? 0 : (w * h) / (r.width * r.height)
  })

const box = (page: Page, testid: string) =>
  page.getByTestId(testid).first().evaluate((el) => {
    const r = el.getBoundingClientRect()
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }
  })
type Box = Awaited<ReturnType<typeof box>>
const intersects = (a: Box, b: Box) => a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top

const routes = ['#/', '#/team', '#/board', '#/roadmap', '#/p/EP-0002', '#/log', '#/preview', '#/settings', '#/ship', '#/ship/checks']

// Each case opens its own window; a loaded machine needs the time.
describe('layout', () => {
  it.each([
    [1280, 800],
    [800, 600],
  ])('shows no sideways overflow on any route at %ix%i with a 240-character unbroken title', async (width, height) => {
    await longTitles()
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team', { width, height })
    await expect.poll(() => page.getByTestId('phase-rail').count()).toBe(1)
    const wide: string[] = []
    for (const route of routes) {
      await page.goto(`${files.runtime.origin}/${route}`)
      await page.waitForLoadState('networkidle')
      await page.getByRole('heading', { level: 1 }).first().waitFor()
      const { scroll, width: shown } = await overflow(page)
      if (scroll > shown) wide.push(`${route} ${scroll}`)
      if (['#/team', '#/board', '#/p/EP-0002'].includes(route)) await screenshot(page, `layout-long-title-${route.slice(2).replace(/\W+/g, '-')}-${width}`)
    }
    expect(wide).toEqual([])
    await page.context().close()
  })

  it.each([
    [1280, 800],
    [800, 600],
    [560, 800],
  ])('opens the dock system details inside the %ix%i window', async (width, height) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team', { width, height })
    await page.getByTestId('runtime-status-summary').click()
    await page.getByTestId('system-details-content').waitFor()
    // The panel is at its full size once the indicators have their first reads.
    await expect.poll(() => page.getByTestId('version').textContent()).toMatch(/^v/)
    expect(await insideViewport(page, 'system-details-content')).toBeGreaterThanOrEqual(0.9)
    await screenshot(page, `layout-system-details-${width}x${height}`)
    await page.context().close()
  })

  it.each([
    [1280, 800],
    [800, 600],
    [560, 800],
  ])('stacks toasts clear of the dock and the companion at %ix%i', async (width, height) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team', { width, height })
    const field = page.getByTestId('cmd-input')
    // Refused commands: each shows a warning toast for 4 s.
    for (const text of ['/resume 12', '/resume', '/approve']) {
      await field.fill(text)
      await field.press('Enter')
    }
    await expect.poll(() => page.locator('[aria-label="Notifications"] button').count()).toBeGreaterThanOrEqual(1)
    const toasts = await page.locator('[aria-label="Notifications"] button').evaluateAll((els) =>
      els.map((el) => {
        const r = el.getBoundingClientRect()
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }
      }),
    )
    const dock = await box(page, 'engagement-command-dock')
    const companion = await box(page, 'companion-toggle')
    for (const toast of toasts) {
      expect(intersects(toast, dock)).toBe(false)
      expect(intersects(toast, companion)).toBe(false)
    }
    await screenshot(page, `layout-toasts-${width}x${height}`)
    await page.context().close()
  })

  it('fits the six board columns at 1280x800, and at 800 shows that the row scrolls and reaches every column by keyboard', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board')
    const row = page.getByTestId('board-columns')
    await row.waitFor()
    const fits = () => row.evaluate((el) => el.scrollWidth <= el.clientWidth)
    expect(await fits()).toBe(true)
    expect(await row.getAttribute('data-more-after')).toBeNull()
    await page.setViewportSize({ width: 800, height: 600 })
    await expect.poll(() => row.getAttribute('data-more-after')).toBe('')
    await screenshot(page, 'layout-board-800x600')
    // The row takes the focus and scrolls with the arrow keys up to its last column.
    await row.focus()
    for (let i = 0; i < 40 && (await row.getAttribute('data-more-after')) !== null; i++) await page.keyboard.press('ArrowRight')
    expect(await row.getAttribute('data-more-after')).toBeNull()
    expect(await row.getAttribute('data-more-before')).toBe('')
    expect(await insideViewport(page, 'board-column-blocked')).toBeGreaterThan(0.9)
    await page.context().close()
  })

  it('keeps the current phase in view inside the phase rail at 560 px', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team', { width: 560, height: 800 })
    const rail = page.getByTestId('phase-rail').first()
    await rail.waitFor()
    const seen = await rail.evaluate((el) => {
      const now = el.querySelector('[data-state="now"]')!.getBoundingClientRect()
      const r = el.getBoundingClientRect()
      return { scrolls: el.scrollWidth > el.clientWidth, inside: now.left >= r.left && now.right <= r.right }
    })
    expect(seen).toEqual({ scrolls: true, inside: true })
    await screenshot(page, 'layout-phase-rail-560')
    await page.context().close()
  })

  it('shows a failed command beside the command bar', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team')
    const field = page.getByTestId('cmd-input')
    await field.fill('/resume ep-0099 carry on')
    await field.press('Enter')
    await expect.poll(() => page.getByTestId('command-failure').textContent()).toContain('/resume failed — ')
    expect(await field.inputValue()).toBe('/resume ep-0099 carry on')
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true)
    expect(await insideViewport(page, 'command-failure')).toBe(1)
    await screenshot(page, 'layout-command-failure-1280')
    await page.context().close()
  })
})

describe('focus', () => {
  const focused = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement
      return el === null || el === document.body ? 'body' : (el.getAttribute('data-testid') ?? el.textContent?.trim() ?? el.tagName)
    })

  // Without a current engagement the launcher shows its idea form and its recovery alert.
  async function noEngagement() {
    const plans = (await files.runtime.control('/plans')) as { status: string }[]
    await files.runtime.control('/__test/overrides', {
      method: 'GET',
      path: '/plans',
      status: 200,
      body: plans.filter((p) => p.status !== 'in-flight' && p.status !== 'halted'),
    })
  }

  it('goes to the outcome after an idea is submitted on the launcher', async () => {
    await noEngagement()
    await files.runtime.control('/__test/overrides', { method: 'POST', path: '/generate', delayMs: 500 })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/')
    await page.getByTestId('launch-idea').fill('a tiny notes app')
    await page.getByTestId('launch-idea-submit').click()
    await expect.poll(() => page.locator('[data-testid="launch-idea-result"], [data-testid="launch-idea-error"]').count()).toBe(1)
    await expect.poll(() => focused(page)).toMatch(/^launch-idea-(result|error)$/)
    await page.context().close()
  })

  it('returns to the retry button, or to the choices, after "Retry local runtime"', async () => {
    await noEngagement()
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/status', status: 503, body: { error: 'down' }, delayMs: 1_500 })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/')
    const retry = page.getByTestId('launch-retry')
    await retry.waitFor()
    // Only the retry reads from here on: the page's own refresh would end the alert by itself.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000)
    // Still down: the focus comes back to the button once it is enabled again.
    const held = await holdRequests(page, '/status')
    await retry.click()
    await expect.poll(() => retry.isDisabled()).toBe(true)
    expect(await focused(page)).toBe('body')
    await held.release()
    await expect.poll(() => retry.isDisabled()).toBe(false)
    await expect.poll(() => focused(page)).toBe('launch-retry')
    // Back up: the alert goes, and the choices' heading takes the focus.
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    await noEngagement()
    await retry.click()
    await expect.poll(() => page.getByTestId('launch-recovery-alert').count()).toBe(0)
    await expect.poll(() => focused(page)).toBe('Choose how to begin')
    await page.context().close()
  })
})
