// The setup view against the stand-in: check rows, the pack picker, roster and emotes.
import { describe, expect, it } from 'vitest'
import { openOnboardedPage, screenshot, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()

describe('setup', () => {
  it('lists the check rows with their marks and keeps the samples marked as samples', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/setup')
    await expect.poll(() => new URL(page.url()).hash).toBe('#/settings')
    const rows = page.getByTestId('setup-check-row')
    await expect.poll(() => page.getByTestId('setup-freshness').textContent()).toMatch(/^\d+ of \d+ runtime checks ready$/)
    const nonSample = await page.locator('[data-testid="setup-check-row"]:not([data-sample])').count()
    expect(await page.getByTestId('setup-freshness').textContent()).toContain(`of ${nonSample} runtime checks ready`)
    expect(await rows.first().getAttribute('data-status')).toBe('ok')
    expect(await rows.first().textContent()).toMatch(/runtime\s*embedded node · v/)
    const samples = page.locator('[data-testid="setup-check-row"][data-sample]')
    expect(await samples.count()).toBe(3)
    for (const name of ['git', 'gh cli', 'vellumry']) {
      const row = page.getByRole('region', { name: `Sample — not runtime data: ${name}` })
      expect(await row.count()).toBe(1)
      // One badge says so, with the reason.
      expect(await row.getByText('sample', { exact: true }).count()).toBe(1)
      expect(await row.getByTestId('setup-sample-badge').getAttribute('title')).toBe('no runtime feed yet — shown as a sample')
    }
    expect(await page.getByTestId('setup-emote-needs-you').textContent()).toContain('a calm periodic wave')
    await page.getByTestId('setup-wake').click()
    await expect.poll(() => new URL(page.url()).hash).toBe('#/')
    await page.context().close()
  })

  it('shows one sample badge on each sample row at 560 px', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/settings', { width: 560 })
    const samples = page.locator('[data-testid="setup-check-row"][data-sample]')
    await expect.poll(() => samples.count()).toBe(3)
    for (const row of await samples.all()) expect(await row.getByTestId('setup-sample-badge').count()).toBe(1)
    await samples.first().scrollIntoViewIfNeeded()
    await screenshot(page, 'setup-samples-560')
    await page.context().close()
  })

  it('choosing "Mission control" renames the roster at once and sets the careful mode', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/settings')
    const roster = page.getByTestId('setup-roster')
    await expect.poll(() => roster.locator('strong').allTextContents()).toEqual(['Miles', 'Ishan', 'Noor', 'Tomas', 'Bea', 'Yuki', 'Lena', 'Owen'])
    expect(await page.getByTestId('setup-pack-classic').getAttribute('data-selected')).toBe('')
    await page.getByTestId('setup-pack-mission-control').click()
    expect(await roster.locator('strong').allTextContents()).toEqual(['Asha', 'Ravi', 'Eli', 'Samira', 'Jonah', 'Kai', 'Pax', 'Mateo'])
    expect(await page.getByTestId('setup-pack-mission-control').getAttribute('data-selected')).toBe('')
    expect(await page.getByTestId('setup-pack-classic').getAttribute('data-selected')).toBeNull()
    expect(await page.evaluate(() => [localStorage.getItem('corvane.pack'), localStorage.getItem('corvane.mode')])).toEqual([
      'mission-control',
      'careful',
    ])
    expect(await page.getByTestId('setup-picks').textContent()).toBe('picks: Mission control')
    await page.context().close()
  })

  it.each([
    [1280, 800, 'setup-1280x800'],
    [800, 600, 'setup-800x600'],
    [560, 800, 'setup-560'],
  ])('screenshot at %ix%i, every roster name on one line', async (width, height, name) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/settings', { width, height })
    await expect.poll(() => page.getByTestId('setup-freshness').textContent()).toMatch(/runtime checks ready$/)
    await page.evaluate(() => document.fonts.ready)
    await screenshot(page, name)
    await page.getByTestId('setup-roster').scrollIntoViewIfNeeded()
    await screenshot(page, `${name}-crew`)
    // A name squeezed beside its figure breaks into a line box per letter.
    const wrapped = await page
      .getByTestId('setup-roster')
      .locator('.crew-member-name')
      .evaluateAll((names) =>
        names
          .filter((n) => {
            const range = document.createRange()
            range.selectNodeContents(n)
            return range.getClientRects().length > 1
          })
          .map((n) => n.textContent),
      )
    expect(wrapped).toEqual([])
    await page.context().close()
  })
})
