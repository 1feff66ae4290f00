import { describe, expect, it } from 'vitest'
import { openOnboardedPage, openPage, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()

const heading = (page: import('playwright-core').Page) => page.locator('main h1').first()

describe('routing and titles', () => {
  it.each(['#/board', '#/setup', '#/no/such/place', '#/'])('a fresh profile opening %s lands on welcome', async (hash) => {
    const page = await openPage(files.browser, `${files.runtime.origin}/${hash}`)
    await expect.poll(() => new URL(page.url()).hash).toBe('#/welcome')
    await expect.poll(() => page.title()).toBe('Welcome · Corvane')
    expect(await page.locator('header.app-header').count()).toBe(0)
    await page.context().close()
  })

  it.each([
    ['#/setup', '#/settings', 'Setup · Corvane', 'setup'],
    ['#/board', '#/board', 'Board · Corvane', 'board'],
    ['#/p/EP-0001', '#/p/EP-0001', 'Plan · Corvane', 'EP-0001 Sign-in with email links'],
    ['#/team', '#/team', 'Room · Corvane', 'the room'],
    ['#/ship/checks/projects/p1/history', '#/ship/checks/projects/p1/history', 'Checks · Corvane', 'Checks history'],
    // The stand-in starts with a plan in flight, so the launcher is the current-engagement home.
    ['#/nowhere', '#/', 'Launcher · Corvane', 'Current engagement'],
  ])('after onboarding %s shows %s titled %s', async (hash, landed, title, text) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, hash)
    await expect.poll(() => new URL(page.url()).hash).toBe(landed)
    await expect.poll(() => page.title()).toBe(title)
    await expect.poll(() => heading(page).textContent()).toBe(text)
    // The first heading takes the focus after each navigation, without a focus ring.
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).toBe('H1')
    const outline = await heading(page).evaluate((el) => getComputedStyle(el).outlineStyle)
    expect(outline).toBe('none')
    await page.context().close()
  })

  it('moves the focus to the new heading on every navigation', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board')
    await expect.poll(() => heading(page).textContent()).toBe('board')
    await page.evaluate(() => {
      location.hash = '#/log'
    })
    await expect.poll(() => page.title()).toBe('Decision log · Corvane')
    await expect
      .poll(() => page.evaluate(() => (document.activeElement as HTMLElement | null)?.textContent))
      .toBe('decision log')
    await page.context().close()
  })

  it('offers a skip link to the main content', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board')
    await expect.poll(() => heading(page).textContent()).toBe('board')
    // Tab from the start of the document, as on a fresh page load.
    await page.evaluate(() => {
      document.body.tabIndex = -1
      document.body.focus()
      document.body.removeAttribute('tabindex')
    })
    await page.keyboard.press('Tab')
    const link = page.locator('.skip-link')
    expect(await link.evaluate((el) => el === document.activeElement)).toBe(true)
    expect(await link.textContent()).toBe('Skip to main content')
    // Taken from the keyboard, it focuses the main area, which shows no ring of its own.
    await page.keyboard.press('Enter')
    const main = page.locator('#main-content')
    await expect.poll(() => main.evaluate((el) => el === document.activeElement)).toBe(true)
    expect(await main.evaluate((el) => getComputedStyle(el).outlineStyle)).toBe('none')
    await page.context().close()
  })
})
