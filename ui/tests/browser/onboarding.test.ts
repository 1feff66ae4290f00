// The first visit: boot cover, the three steps, skip, and finishing through the real guard.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { openContext, pinnedTime, screenshot, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()

const stored = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key)
const bubble = (page: Page) => page.getByTestId('onboarding-bubble').locator('p').allTextContents()

/** A fresh profile on any route: the boot cover first, step 1 once its time is up. */
async function freshOnboarding(options: { width?: number; reducedMotion?: 'reduce' } = {}): Promise<Page> {
  const context = await openContext(files.browser, options)
  // The page clock stands still until a test moves it, so a slow page load cannot outlast the boot.
  await context.clock.pauseAt(new Date(pinnedTime.getTime() + 1_000))
  const page = await context.newPage()
  await page.goto(`${files.runtime.origin}/#/board`)
  await expect.poll(() => new URL(page.url()).hash).toBe('#/welcome')
  await expect.poll(() => page.getByTestId('onboarding-boot').count()).toBe(1)
  return page
}
async function toStep1(page: Page) {
  // Drive the page clock on until the boot timer has run, however slow the machine is.
  await expect
    .poll(async () => {
      await page.clock.runFor(500)
      return page.getByTestId('onboarding-name').count()
    })
    .toBe(1)
}

describe('onboarding', () => {
  it('boots, walks the three steps with the typed name trimmed, and goes back', async () => {
    const page = await freshOnboarding()
    expect(await page.getByTestId('onboarding-boot').textContent()).toContain('Less noise. More care.')
    await toStep1(page)
    expect(await page.getByTestId('onboarding-step-1').getAttribute('aria-current')).toBe('step')
    const generated = await stored(page, 'corvane.teamName')
    expect(generated).toMatch(/^\S+ \S+$/)

    await page.getByTestId('onboarding-name').fill('  Ada ')
    expect(await stored(page, 'corvane.userName')).toBe('  Ada ')
    await page.getByTestId('onboarding-name').press('Enter')
    await expect.poll(() => bubble(page)).toContain(
      'Good to meet you, Ada. This is your team: eight specialists, one job each. Three of them have to sign off on a plan before any code gets written.',
    )
    const next = page.getByTestId('onboarding-next')
    expect(await next.textContent()).toContain(`Go with ${generated} →`)
    expect(await page.getByTestId('onboarding-roster').locator('li').count()).toBe(8)
    await page.getByTestId('onboarding-team-name').fill('   ')
    expect(await next.textContent()).toContain('Use this team →')
    await page.getByTestId('onboarding-team-another').click()
    const another = await stored(page, 'corvane.teamName')
    expect(another).toMatch(/^\S+ \S+$/)
    await page.getByTestId('onboarding-pack-mission-control').click()
    expect([await stored(page, 'corvane.pack'), await stored(page, 'corvane.mode')]).toEqual(['mission-control', 'careful'])

    await next.click()
    await expect.poll(() => bubble(page)).toContain(`${another} is ready, Ada. What should they work on first?`)
    await page.getByTestId('onboarding-kind-existing').click()
    expect(await page.getByLabel('Where is the code?').count()).toBe(1)

    await page.getByTestId('onboarding-back').click()
    expect(await page.getByTestId('onboarding-step-2').getAttribute('aria-current')).toBe('step')
    await page.getByTestId('onboarding-back').click()
    expect(await page.getByTestId('onboarding-back').count()).toBe(0)
    expect(await page.getByTestId('onboarding-name').inputValue()).toBe('  Ada ')
    expect(await stored(page, 'corvane.onboarded')).toBe('false')
    await page.context().close()
  })

  it('skip on step 1 stores the flag and the real guard lets the room through', async () => {
    const page = await freshOnboarding()
    await toStep1(page)
    await page.getByTestId('onboarding-name').fill('Bo')
    await page.getByTestId('onboarding-skip').click()
    await expect.poll(() => new URL(page.url()).hash).toBe('#/team')
    expect(await stored(page, 'corvane.onboarded')).toBe('true')
    expect(await stored(page, 'corvane.userName')).toBe('Bo')
    expect(await page.locator('header.app-header').count()).toBe(1)
    await page.context().close()
  })

  it('rests the boot cover uncovered under reduced motion', async () => {
    const page = await freshOnboarding({ reducedMotion: 'reduce' })
    const cover = page.locator('.boot-cover')
    expect(await cover.evaluate((el) => [getComputedStyle(el).animationName, getComputedStyle(el).width])).toEqual(['none', '20px'])
    await page.context().close()
  })

  it('lists the system status in the footer, collapsed first', async () => {
    const page = await freshOnboarding()
    await toStep1(page)
    const toggle = page.getByTestId('onboarding-status-toggle')
    await expect.poll(() => toggle.textContent()).toMatch(/System status: \d+ of \d+ ready\s*▸/)
    await toggle.click()
    expect(await toggle.getAttribute('aria-expanded')).toBe('true')
    expect(await page.locator('#onboarding-status-list li').count()).toBeGreaterThanOrEqual(8)
    await page.context().close()
  })

  it.each([
    [1280, '1280x800'],
    [560, '560'],
  ])('screenshots of boot and each step at %i', async (width, size) => {
    const page = await freshOnboarding({ width })
    await page.clock.runFor(700)
    await screenshot(page, `onboarding-boot-${size}`)
    await toStep1(page)
    await page.getByTestId('onboarding-name').fill('Ada')
    await screenshot(page, `onboarding-step1-${size}`)
    await page.getByTestId('onboarding-continue').click()
    await expect.poll(() => page.getByTestId('onboarding-roster').count()).toBe(1)
    await page.evaluate(() => document.fonts.ready)
    await screenshot(page, `onboarding-step2-${size}`)
    await page.getByTestId('onboarding-next').click()
    await expect.poll(() => page.getByTestId('onboarding-kind-idea').count()).toBe(1)
    await screenshot(page, `onboarding-step3-${size}`)
    await page.context().close()
  })
})
