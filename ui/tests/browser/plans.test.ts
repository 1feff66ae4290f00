// Board, roadmap and ship against the stand-in's simulated crew.
import type { Page } from 'playwright-core'
import { beforeEach, describe, expect, it } from 'vitest'
import { openOnboardedPage, screenshot, sentCount, settled, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()
beforeEach(async () => {
  await files.runtime.control('/__test/reset', {})
})

const texts = (page: Page, selector: string) => page.locator(selector).allTextContents()
const columnIds = (page: Page, key: string) =>
  texts(page, `[data-testid="board-column-${key}"] [data-testid="board-card"] span.text-muted`)
const laneIds = (page: Page, key: string) =>
  texts(page, `[data-testid="roadmap-lane-${key}"] [data-testid="roadmap-item"] span.text-muted`)

/** Marks an element, so a later look can tell whether the same node is still on screen. */
const mark = (page: Page, selector: string) =>
  page.locator(selector).evaluate((el) => ((el as HTMLElement & { __kept?: boolean }).__kept = true))
const stillMarked = (page: Page, selector: string) =>
  page.locator(selector).evaluate((el) => (el as HTMLElement & { __kept?: boolean }).__kept === true)

/** Three 5 s refresh cycles, each waited for until its plans read has been answered and applied. */
async function threeRefreshes(page: Page) {
  for (let i = 0; i < 3; i++) {
    const sent = sentCount(page, '/plans')
    await page.clock.runFor(5_000)
    await settled(page, '/plans', sent + 1)
  }
}

describe('board', () => {
  it('sorts the plans into columns, moves them as the crew works and keeps focus and scroll across refreshes', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board', { width: 560 })
    await expect.poll(() => page.getByTestId('board-card').count()).toBe(5)
    expect(await page.getByTestId('board-heading').locator('..').textContent()).toContain('5 plans')
    expect(await columnIds(page, 'in-flight')).toEqual(['EP-0002'])
    expect(await columnIds(page, 'halted')).toEqual(['EP-0003'])
    expect(await columnIds(page, 'done')).toEqual(['EP-0001'])
    expect(await page.locator('[data-testid="board-column-blocked"] [data-testid="board-column-empty"]').textContent()).toBe('—')
    const halted = page.locator('[data-testid="board-column-halted"] [data-testid="board-card"]')
    expect(await halted.evaluate((el) => getComputedStyle(el).borderTopColor)).toBe('rgba(232, 165, 44, 0.45)')
    expect(await halted.getAttribute('href')).toBe('#/p/EP-0003')

    // The simulated crew takes the plan in flight through quality and deploy to done.
    await files.runtime.control('/__test/crew/step', { count: 3 })
    await page.clock.runFor(5_000)
    await expect.poll(() => columnIds(page, 'done')).toEqual(['EP-0001', 'EP-0002'])

    const columns = page.getByTestId('board-columns')
    const card = page.locator('[data-testid="board-column-done"] [data-testid="board-card"]').first()
    await card.focus()
    await columns.evaluate((el) => (el.scrollLeft = 300))
    await mark(page, '[data-testid="board-columns"]')
    await threeRefreshes(page)
    expect(await stillMarked(page, '[data-testid="board-columns"]')).toBe(true)
    expect(await columns.evaluate((el) => el.scrollLeft)).toBe(300)
    expect(await card.evaluate((el) => el === document.activeElement)).toBe(true)
    await page.context().close()
  })

  it('routes a plan id holding "/", "?" or "#" to that plan, not elsewhere', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board')
    await expect.poll(() => page.getByTestId('board-card').count()).toBeGreaterThan(0)
    const hrefs = await page.evaluate(async () => {
      // The router resolves a named plan route for each awkward id.
      const app = (document.querySelector('#app') as HTMLElement & { __vue_app__: { config: { globalProperties: { $router: { resolve: (to: unknown) => { href: string } } } } } }).__vue_app__
      const router = app.config.globalProperties.$router
      return ['a/b', 'x?y=1', 'p#q'].map((id) => router.resolve({ name: 'plan', params: { id } }).href)
    })
    expect(hrefs).toEqual(['#/p/a%2Fb', '#/p/x%3Fy=1', '#/p/p%23q'])
    await page.context().close()
  })

  it.each([
    [1280, 800, 'board-1280x800'],
    [560, 800, 'board-560'],
  ])('screenshot at %ix%i', async (width, height, name) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board', { width, height })
    await expect.poll(() => page.getByTestId('board-card').count()).toBeGreaterThan(0)
    await page.evaluate(() => document.fonts.ready)
    await screenshot(page, name)
    await page.context().close()
  })
})

describe('roadmap', () => {
  it('draws the four lanes and keeps focus and scroll across refreshes', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/roadmap', { width: 560, height: 500 })
    await expect.poll(() => page.getByTestId('roadmap-item').count()).toBe(5)
    // The board test has already taken EP-0002 to done.
    expect(await laneIds(page, 'now')).toEqual(['EP-0003'])
    expect(await laneIds(page, 'shipped')).toEqual(['EP-0001', 'EP-0002'])
    expect(await page.getByTestId('roadmap-lane-now').textContent()).toContain('you are here')
    expect(await page.getByTestId('roadmap-lane-parked').textContent()).toContain('nothing here right now.')
    expect(await page.getByTestId('roadmap-heading').locator('..').textContent()).toContain('5 engagements · 2 shipped')

    // The crew picks the ready plan next: it moves from "up next" to "in motion".
    await files.runtime.control('/__test/crew/step', {})
    await page.clock.runFor(5_000)
    await expect.poll(() => laneIds(page, 'now')).toEqual(['EP-0003', 'EP-0004'])

    const item = page.getByTestId('roadmap-item').last()
    await item.focus()
    await page.evaluate(() => window.scrollTo(0, 200))
    const scrolled = await page.evaluate(() => window.scrollY)
    await mark(page, '[data-testid="roadmap-lane-now"]')
    await threeRefreshes(page)
    expect(await stillMarked(page, '[data-testid="roadmap-lane-now"]')).toBe(true)
    expect(await page.evaluate(() => window.scrollY)).toBe(scrolled)
    expect(await item.evaluate((el) => el === document.activeElement)).toBe(true)
    await page.context().close()
  })

  it.each([
    [1280, 800, 'roadmap-1280x800'],
    [560, 800, 'roadmap-560'],
  ])('screenshot at %ix%i', async (width, height, name) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/roadmap', { width, height })
    await expect.poll(() => page.getByTestId('roadmap-item').count()).toBeGreaterThan(0)
    await page.evaluate(() => document.fonts.ready)
    await screenshot(page, name)
    await page.context().close()
  })
})

describe('ship', () => {
  it('shows deploy evidence from the decision log beside a sample region marked as sample', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/ship')
    await expect.poll(() => page.getByTestId('ship-deploy-row').count()).toBe(2)
    expect(await page.getByTestId('ship-runtime-freshness').textContent()).toContain('deployed · from the decision log')
    const region = page.getByRole('region', { name: 'Sample — not runtime data' })
    expect(await region.getAttribute('data-testid')).toBe('ship-sample-region')
    expect(await page.getByTestId('ship-sample-badge').getAttribute('title')).toBe('the runtime has no VCS feed yet — sample data')
    expect(await region.locator('p').first().getByText('sample', { exact: true }).count()).toBe(1)
    expect(await region.getByTestId('ship-pr-row').count()).toBe(2)
    expect(await region.getByTestId('ship-run-row').count()).toBe(4)
    expect(await region.getByTestId('ship-validate').count()).toBe(1)
    // Nothing sample-made stands outside the region.
    expect(await page.locator('[data-testid="ship-pr-row"]:not([data-testid="ship-sample-region"] *)').count()).toBe(0)
    // A decision id opens the decision dialog on that decision.
    const decisionButton = page.getByTestId('ship-deploy-row').first().getByRole('button')
    const decisionId = (await decisionButton.textContent())!.trim()
    await decisionButton.click()
    await expect.poll(() => page.getByRole('dialog').textContent()).toContain(decisionId)
    await page.keyboard.press('Escape')
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0)
    const nav = page.getByRole('navigation', { name: 'Ship sections' })
    expect(await nav.getByRole('link', { name: 'Overview' }).getAttribute('aria-current')).toBe('page')
    await page.getByTestId('ship-checks-link').click()
    await expect.poll(() => new URL(page.url()).hash).toBe('#/ship/checks')
    await page.context().close()
  })

  it('names the freshness and keeps the sample region while the decisions cannot be read', async () => {
    await files.runtime.control('/__test/overrides', { path: '/decisions', status: 500, body: { error: 'down' } })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/ship')
    await expect
      .poll(() => page.getByTestId('ship-runtime-freshness').textContent())
      .toBe('deploy evidence awaiting current plans and decisions · error')
    expect(await page.getByTestId('ship-deploy-row').count()).toBe(0)
    expect(await page.getByTestId('ship-pr-row').count()).toBe(2)
    await page.context().close()
  })

  it.each([
    [1280, 800, 'ship-1280x800'],
    [560, 800, 'ship-560'],
  ])('screenshot at %ix%i', async (width, height, name) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/ship', { width, height })
    await expect.poll(() => page.getByTestId('ship-deploy-row').count()).toBeGreaterThan(0)
    await page.evaluate(() => document.fonts.ready)
    // A narrow row gives the title a line of its own rather than squeezing it to a letter a line.
    const titleWidth = await page.getByTestId('ship-deploy-row').first().locator('span.break-words').evaluate((el) => el.getBoundingClientRect().width)
    expect(titleWidth).toBeGreaterThanOrEqual(192)
    await screenshot(page, name)
    await page.context().close()
  })
})
