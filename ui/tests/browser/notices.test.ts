import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { fixtureDist, openPage, screenshot, sentCount, settled, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile({ dist: fixtureDist('notices') })

/** Everything that ever marked the plans as not current, seen by an observer on the page. */
const qualifiedSightings = (page: Page) =>
  page.evaluate(() => (window as unknown as { __qualified: string[] }).__qualified)

async function watchQualified(page: Page) {
  await page.evaluate(() => {
    const seen: string[] = []
    ;(window as unknown as { __qualified: string[] }).__qualified = seen
    const look = () => {
      for (const cls of ['resource-refreshing', 'resource-loading', 'resource-stale', 'resource-error'])
        if (document.querySelector(`.${cls}`)) seen.push(cls)
      if (document.querySelector('#crumb')?.textContent?.includes('last confirmed')) seen.push('mark')
    }
    new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true })
  })
}

describe('resource notice and context mark', () => {
  it('stay quiet across routine refreshes, and speak once a read fails', async () => {
    // Each plans read takes a while, so every refresh holds the resource in loading visibly.
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', delayMs: 400 })
    const page = await openPage(files.browser, `${files.runtime.origin}/`)
    await expect.poll(() => page.locator('.resource-confirmed').count()).toBe(1)
    await expect.poll(() => page.locator('#crumb').textContent()).toMatch(/^ep\/\d+-export-reports-as-csv$/)
    await watchQualified(page)

    for (let i = 1; i <= 3; i++) {
      const sent = sentCount(page, '/plans')
      await page.clock.runFor(5_000)
      await settled(page, '/plans', sent + 1)
      expect(await page.locator('[aria-label="plans state"]').getAttribute('data-phase')).toBe('success')
    }
    expect(await qualifiedSightings(page)).toEqual([])
    await screenshot(page, 'notice-routine-refresh')

    // The observer does see a failure: the stale row and the mark, until a read succeeds again.
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 500, body: { error: 'boom' }, delayMs: 400 })
    await page.clock.runFor(5_000)
    await expect.poll(() => page.locator('.resource-stale').count()).toBe(1)
    expect(await page.locator('#crumb').textContent()).toMatch(/ · last confirmed$/)
    await screenshot(page, 'notice-stale')
    // The re-read after the failure keeps the failure named until a read succeeds.
    const failed = sentCount(page, '/plans')
    await page.clock.runFor(5_000)
    await settled(page, '/plans', failed + 1)
    expect(await page.locator('.resource-stale').count()).toBe(1)
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    await page.clock.runFor(5_000)
    await expect.poll(() => page.locator('.resource-confirmed').count()).toBe(1)
    expect(await page.locator('#crumb').textContent()).not.toContain('last confirmed')
    expect(new Set(await qualifiedSightings(page))).toEqual(new Set(['resource-stale', 'mark']))
    await page.context().close()
  })
})
