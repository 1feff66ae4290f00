// The launcher against the stand-in: the name question, the idea form and the runtime retry.
import type { Page } from 'playwright-core'
import { beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { announcements, holdRequests, openContext, recordAnnouncements, screenshot, settled, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()
let quietPlans: unknown[]
beforeAll(async () => {
  const plans = (await files.runtime.control('/plans')) as { status: string }[]
  quietPlans = plans.filter((p) => p.status !== 'in-flight' && p.status !== 'halted')
})
beforeEach(async () => {
  await files.runtime.control('/__test/reset', {})
  // No plan in flight or halted: the launcher is the entry shell.
  await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 200, body: quietPlans })
})

async function openLauncher(width = 1280): Promise<Page> {
  const context = await openContext(files.browser, { width })
  await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
  await recordAnnouncements(context)
  const page = await context.newPage()
  await page.goto(`${files.runtime.origin}/#/`)
  await expect.poll(() => page.locator('main h1').textContent()).toBe("Let's make something worth shipping.")
  return page
}
const focusedText = (page: Page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '')
const count = async (path: string) => (await files.runtime.requests()).filter((r) => r.path === path).length
/** The runtime's count of reads of the path, once every read the page has sent has its answer. */
async function settledCount(page: Page, path: string): Promise<number> {
  await settled(page, path)
  return count(path)
}

describe('launcher', () => {
  it('asks for a name, announces the answer and moves the focus; "Change name" reopens it', async () => {
    const page = await openLauncher()
    await page.getByLabel('What should I call you?').fill('  Ada  ')
    await page.getByRole('button', { name: 'Continue' }).click()
    await expect.poll(() => page.getByTestId('launch-greeting').textContent()).toBe("Glad you're here, Ada.")
    await expect.poll(() => focusedText(page)).toBe('Choose how to begin')
    expect(await announcements(page)).toContain("Glad you're here, Ada.")

    await page.getByRole('button', { name: 'Change name' }).click()
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('launch-name')
    expect(await page.getByLabel('What should I call you?').inputValue()).toBe('Ada')
    await page.getByRole('button', { name: 'Skip for now' }).click()
    await expect.poll(() => announcements(page)).toContain('Name skipped. Choose how to begin.')
    await expect.poll(() => focusedText(page)).toBe('Choose how to begin')
    expect(await page.getByTestId('launch-greeting').count()).toBe(0)
    expect(await page.getByLabel('What should I call you?').count()).toBe(0)
    await page.context().close()
  })

  it('turns an idea into a ready plan, a draft, or an error that keeps the text', async () => {
    const page = await openLauncher()
    // The system details block closes the entry shell, in its plain form.
    expect(await page.getByTestId('launch-entry-shell').getByTestId('system-details').textContent()).toContain('System details')
    const idea = page.getByLabel('What do you want to build?')
    const submit = page.getByTestId('launch-idea-submit')
    await expect.poll(() => submit.isEnabled()).toBe(false)
    await idea.fill('A tide table for the harbour')
    await expect.poll(() => submit.isEnabled()).toBe(true)
    await submit.click()
    await expect.poll(() => page.getByTestId('launch-idea-result').textContent()).toMatch(/EP-\d+\s+is ready\. Open the plan to follow progress\./)
    await expect.poll(() => idea.inputValue()).toBe('')

    await files.runtime.control('/__test/overrides', {
      method: 'POST',
      path: '/blueprint/generate',
      status: 200,
      body: { plan_id: 'EP-0042', title: 'Tide table', status: 'draft', source: 'template' },
      times: 1,
    })
    await idea.fill('Tide table, rough')
    await submit.click()
    await expect
      .poll(() => page.getByTestId('launch-idea-result').textContent())
      .toMatch(/Saved a draft\.\s+Review EP-0042\s+to add the files and acceptance criteria\./)
    expect(await page.getByRole('link', { name: 'Review EP-0042' }).getAttribute('href')).toBe('#/p/EP-0042')

    await files.runtime.control('/__test/overrides', {
      method: 'POST',
      path: '/blueprint/generate',
      status: 500,
      body: { error: 'boom' },
      times: 1,
    })
    await idea.fill('Keep me')
    await submit.click()
    await expect.poll(() => page.getByTestId('launch-idea-error').textContent()).toContain('Your idea remains available for retry.')
    expect(await idea.inputValue()).toBe('Keep me')
    // The last result stays beside the error.
    expect(await page.getByTestId('launch-idea-result').textContent()).toContain('EP-0042')
    await page.context().close()
  })

  it('offers a retry while the runtime is down; a second click while retrying sends nothing', async () => {
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/status', status: 500, body: { error: 'down' } })
    const page = await openLauncher()
    const alert = page.getByTestId('launch-recovery-alert')
    await expect.poll(() => alert.locator('h2').textContent()).toBe("The local runtime isn't responding.")
    expect(await page.getByTestId('launch-idea-support').textContent()).toBe(
      'Starting from an idea is unavailable until the local runtime responds.',
    )
    expect(await page.getByTestId('launch-idea-submit').isEnabled()).toBe(false)
    await screenshot(page, 'launcher-alert-1280x800')
    // The regular refresh re-reads the failing status: the alert stays put, wording unchanged.
    await alert.evaluate((el) => ((el as HTMLElement & { __kept?: boolean }).__kept = true))
    for (let i = 0; i < 3; i++) {
      const reads = await count('/status')
      await page.clock.runFor(5_000)
      await expect.poll(() => count('/status')).toBeGreaterThan(reads)
    }
    expect(await alert.evaluate((el) => (el as HTMLElement & { __kept?: boolean }).__kept)).toBe(true)
    expect(await alert.locator('h2').textContent()).toBe("The local runtime isn't responding.")

    // Stop the page's timers, so only the retry reads the status; hold its answer for a while.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000)
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/status', status: 500, body: { error: 'down' }, delayMs: 3_000 })
    const before = await settledCount(page, '/status')
    const retry = page.getByTestId('launch-retry')
    const held = await holdRequests(page, '/status')
    await retry.click()
    await expect.poll(() => retry.textContent()).toBe('Retrying…')
    expect(await alert.locator('h2').textContent()).toBe('Checking the local runtime…')
    expect(await alert.getAttribute('aria-busy')).toBe('true')
    expect(await retry.isDisabled()).toBe(true)
    await retry.click({ force: true })
    await retry.press('Enter')
    await held.release()
    await expect.poll(() => retry.textContent()).toBe('Retry local runtime')
    expect(await count('/status')).toBe(before + 1)
    expect(await alert.locator('h2').textContent()).toBe("The local runtime isn't responding.")

    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 200, body: quietPlans })
    await retry.click()
    await expect.poll(() => alert.count()).toBe(0)
    await expect.poll(() => page.getByTestId('launch-idea-support').count()).toBe(0)
    await page.context().close()
  })

  it('with a plan in flight is the current-engagement home, whose row pins the plan and opens the room', async () => {
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    const context = await openContext(files.browser)
    await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
    const page = await context.newPage()
    await page.goto(`${files.runtime.origin}/#/`)
    await expect.poll(() => page.locator('main h1').textContent()).toBe('Current engagement')
    const row = page.getByTestId('launch-current-plan')
    expect(await row.textContent()).toMatch(/EP-0002\s*Export reports as CSV\s*in-flight · \d+ decisions\s*Open room/)
    await screenshot(page, 'launcher-home-1280x800')
    await row.click()
    await expect.poll(() => new URL(page.url()).hash).toBe('#/team')
    await context.close()
  })

  it.each([
    [1280, 'launcher-1280x800'],
    [560, 'launcher-560'],
  ])('screenshot at %i', async (width, name) => {
    const page = await openLauncher(width)
    await page.evaluate(() => document.fonts.ready)
    await screenshot(page, name)
    await page.context().close()
  })
})
