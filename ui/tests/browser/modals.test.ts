import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { fixtureDist, openPage, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile({ dist: fixtureDist('modals') })

const active = (page: Page) => page.evaluate(() => document.activeElement?.id ?? '')
const shellInert = (page: Page) => page.locator('.app-shell').evaluate((el) => (el as HTMLElement).inert)
const overflow = (page: Page) => page.evaluate(() => document.body.style.overflow)

describe('stacked modals', () => {
  it('trap Tab and Escape on the top one and give the focus back', async () => {
    const page = await openPage(files.browser, `${files.runtime.origin}/`)
    await page.evaluate(() => (document.body.style.overflow = 'scroll'))
    await page.locator('#open-first').focus()
    await page.keyboard.press('Enter')
    await expect.poll(() => active(page)).toBe('first-a')
    expect(await shellInert(page)).toBe(true)
    expect(await overflow(page)).toBe('hidden')

    await page.keyboard.press('Shift+Tab')
    expect(await active(page)).toBe('first-z')
    await page.keyboard.press('Tab')
    expect(await active(page)).toBe('first-a')

    await page.locator('#open-second').focus()
    await page.keyboard.press('Enter')
    await expect.poll(() => active(page)).toBe('second-a')
    // Hidden and disabled controls are skipped; Tab wraps on the top modal only.
    await page.keyboard.press('Tab')
    expect(await active(page)).toBe('second-z')
    await page.keyboard.press('Tab')
    expect(await active(page)).toBe('second-a')
    await page.keyboard.press('Shift+Tab')
    expect(await active(page)).toBe('second-z')
    // Focus pushed outside the top panel comes back.
    await page.locator('#first-a').evaluate((el) => (el as HTMLElement).focus())
    expect(await active(page)).toBe('second-a')

    await page.keyboard.press('Escape')
    await expect.poll(() => page.getByTestId('second').count()).toBe(0)
    expect(await page.getByTestId('first').count()).toBe(1)
    await expect.poll(() => active(page)).toBe('open-second')
    expect(await shellInert(page)).toBe(true)
    expect(await overflow(page)).toBe('hidden')

    await page.keyboard.press('Escape')
    await expect.poll(() => page.getByTestId('first').count()).toBe(0)
    await expect.poll(() => active(page)).toBe('open-first')
    expect(await shellInert(page)).toBe(false)
    expect(await overflow(page)).toBe('scroll')
    await page.context().close()
  })
})
