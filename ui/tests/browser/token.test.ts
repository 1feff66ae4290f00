import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { announcements, openContext, recordAnnouncements, remoteHost, screenshot, runtimeAndBrowserForFile } from './harness'

const secret = 'letmein-42'
const files = runtimeAndBrowserForFile({ token: secret })

async function openRemote(height = 800, width = 1280): Promise<Page> {
  const context = await openContext(files.browser, { height, width })
  await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
  await recordAnnouncements(context)
  const page = await context.newPage()
  await page.goto(`http://${remoteHost}:${files.runtime.port}/#/board`)
  return page
}

const dialog = (page: Page) => page.getByRole('dialog', { name: 'Connect to the Corvane runtime' })
const errorLine = (page: Page) => page.locator('#token-dialog-error')

describe('token dialog on a loopback page', () => {
  it('asks for the token when the runtime answers 401, then reads with it', async () => {
    const context = await openContext(files.browser)
    await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
    await recordAnnouncements(context)
    const page = await context.newPage()
    await files.runtime.control('/__test/requests', undefined, 'DELETE')
    await page.goto(`${files.runtime.origin}/#/board`)
    await expect.poll(() => dialog(page).isVisible()).toBe(true)
    await page.keyboard.type(secret)
    await page.keyboard.press('Enter')
    await expect.poll(() => dialog(page).count()).toBe(0)
    await expect.poll(() => announcements(page)).toContain('Authentication restored. Runtime reads refreshed.')
    // The retry read status, plans and halts with the token, and the runtime answered them.
    const withToken = (await files.runtime.requests()).filter((r) => r.headers.authorization === 'Bearer [redacted]')
    expect(new Set(withToken.map((r) => r.path))).toEqual(new Set(['/status', '/plans', '/halts']))
    await screenshot(page, 'token-loopback-after')
    await page.context().close()
  })
})

describe('token dialog on a page that is not loopback', () => {
  it('asks for a token, refuses blank and wrong ones, then works in bearer mode without the stream', async () => {
    const page = await openRemote()
    await expect.poll(() => dialog(page).isVisible()).toBe(true)
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('corvane-token')
    expect(await page.locator('.app-shell').evaluate((el) => (el as HTMLElement).inert)).toBe(true)

    await page.keyboard.press('Escape')
    expect(await dialog(page).isVisible()).toBe(true)

    await page.getByRole('button', { name: 'Connect' }).click()
    await expect.poll(() => errorLine(page).textContent()).toBe('Enter a nonblank bearer token.')
    expect(await page.locator('#corvane-token').getAttribute('aria-invalid')).toBe('true')

    await page.locator('#corvane-token').fill('  wrong-token ')
    await page.keyboard.press('Enter')
    await expect.poll(() => errorLine(page).textContent()).toBe("That token wasn't accepted. Check it and try again.")
    expect(await dialog(page).isVisible()).toBe(true)

    // Typing goes on in the field without a click, replacing the refused token.
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('corvane-token')
    await page.keyboard.type(secret)
    await page.keyboard.press('Enter')
    await expect.poll(() => dialog(page).count()).toBe(0)
    await expect.poll(() => announcements(page)).toContain('Authentication restored. Runtime reads refreshed.')
    expect(await page.locator('.app-shell').evaluate((el) => (el as HTMLElement).inert)).toBe(false)

    const noStream = async () => (await files.runtime.requests()).filter((r) => r.path === '/events')
    expect(await noStream()).toEqual([])
    await files.runtime.control('/__test/requests', undefined, 'DELETE')
    await page.clock.runFor(5_000)
    await expect.poll(async () => (await files.runtime.requests()).length).toBeGreaterThanOrEqual(3)
    const after = (await files.runtime.requests()).filter((r) => !r.path.startsWith('/assets/') && r.path !== '/')
    for (const r of after) expect(r.headers.authorization, r.path).toBe('Bearer [redacted]')
    expect(await noStream()).toEqual([])
    await page.context().close()
  })

  it('opens again with an empty field when the runtime refuses the token later', async () => {
    const page = await openRemote()
    await expect.poll(() => dialog(page).isVisible()).toBe(true)
    await page.locator('#corvane-token').fill(secret)
    await page.keyboard.press('Enter')
    await expect.poll(() => dialog(page).count()).toBe(0)
    // The runtime's token changed: every status read from now on is refused. (A single refusal
    // could land on a read that a newer one overtakes; the page rightly drops that answer.)
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/status', status: 401, body: { error: 'unauthorized' } })
    try {
      await page.clock.runFor(5_000)
      await expect.poll(() => dialog(page).isVisible()).toBe(true)
      expect(await page.locator('#corvane-token').inputValue()).toBe('')
    } finally {
      await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    }
    await page.context().close()
  })

  it('keeps a short viewport modal inside the page, scrolling in its panel', async () => {
    const page = await openRemote(260)
    await expect.poll(() => dialog(page).isVisible()).toBe(true)
    const box = await dialog(page).boundingBox()
    expect(box!.y).toBeGreaterThanOrEqual(19.5)
    expect(box!.y + box!.height).toBeLessThanOrEqual(260 - 19.5)
    const scrolls = await dialog(page).evaluate((el) => el.scrollHeight > el.clientHeight && getComputedStyle(el).overflowY)
    expect(scrolls).toBe('auto')
    expect(await page.evaluate(() => document.body.style.overflow)).toBe('hidden')
    await page.context().close()
  })

  it.each([
    [1280, 800, 'token-dialog-1280x800'],
    [560, 800, 'token-dialog-560'],
  ])('screenshot at %ix%i with an error shown', async (width, height, name) => {
    const page = await openRemote(height, width)
    await expect.poll(() => dialog(page).isVisible()).toBe(true)
    await page.getByRole('button', { name: 'Connect' }).click()
    await expect.poll(() => errorLine(page).textContent()).toBe('Enter a nonblank bearer token.')
    await screenshot(page, name)
    await page.context().close()
  })
})
