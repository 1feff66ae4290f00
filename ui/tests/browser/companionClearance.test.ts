// The corner companion is fixed over the page: whatever a user reads or presses must never sit
// under it, at any scroll position, in a narrow or a wide window.
import type { Page } from 'playwright-core'
import { beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { openOnboardedPage, screenshot, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()
let quietPlans: unknown[]
beforeAll(async () => {
  const plans = (await files.runtime.control('/plans')) as { status: string }[]
  quietPlans = plans.filter((p) => p.status !== 'in-flight' && p.status !== 'halted')
})
beforeEach(async () => {
  await files.runtime.control('/__test/reset', {})
  await files.runtime.control('/__test/overrides', undefined, 'DELETE')
})

/**
 * Scrolls each text line (and each whole element of `boxes`) of the given places level with the
 * companion, where it would be covered if anything is, and lists those the companion overlaps.
 */
function coveredBy(page: Page, texts: string[], boxes: string[] = []): Promise<string[]> {
  return page.evaluate(
    ({ texts, boxes }) => {
      const companion = document.querySelector('[data-testid="companion-toggle"]')!.getBoundingClientRect()
      const middle = companion.top + companion.height / 2
      const overlaps = (r: DOMRect) =>
        r.width > 0 && r.left < companion.right && r.right > companion.left && r.top < companion.bottom && r.bottom > companion.top
      // Truncated text reports its whole run; only what its clipping boxes let through is seen.
      const visiblePart = (r: DOMRect, from: Element | null) => {
        let [left, right] = [r.left, r.right]
        for (let el = from; el; el = el.parentElement) {
          if (getComputedStyle(el).overflowX === 'visible') continue
          const clip = el.getBoundingClientRect()
          ;[left, right] = [Math.max(left, clip.left), Math.min(right, clip.right)]
        }
        return new DOMRect(left, r.top, Math.max(0, right - left), r.height)
      }
      const covered: string[] = []
      const check = (name: string, rects: () => DOMRect[]) => {
        rects().forEach((before, i) => {
          window.scrollBy(0, before.top + before.height / 2 - middle)
          const after = rects()[i]
          if (after && overlaps(after)) covered.push(name)
        })
      }
      for (const selector of texts) {
        for (const root of document.querySelectorAll(selector)) {
          const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT)
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const text = node.textContent?.trim()
            if (!text) continue
            const range = document.createRange()
            range.selectNodeContents(node)
            check(text, () => [...range.getClientRects()].map((r) => visiblePart(r, node.parentElement)))
          }
        }
      }
      for (const selector of boxes) {
        for (const el of document.querySelectorAll(selector)) check(selector, () => [el.getBoundingClientRect()])
      }
      window.scrollTo(0, 0)
      return covered
    },
    { texts, boxes },
  )
}

const sizes = [
  [560, 800],
  [1280, 800],
] as const

describe('the corner companion', () => {
  it.each(sizes)('covers nothing of the halted room at %ix%i', async (width, height) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team', { width, height })
    await expect.poll(() => page.getByTestId('team-plan-select').count()).toBe(1)
    await page.getByLabel('Focus plan').selectOption('EP-0003')
    await page.getByTestId('team-resume').waitFor()
    await page.getByTestId('agent-PO').click()
    expect(await coveredBy(page, ['[data-testid="team-halt"]', '[aria-label="Roster"]', '[data-testid="agent-board"]'], ['[data-testid="team-resume"]'])).toEqual([])
    await page.evaluate(() => document.fonts.ready)
    await page.getByTestId('team-resume').scrollIntoViewIfNeeded()
    await screenshot(page, `companion-clear-room-${width}`)
    await page.context().close()
  })

  it.each(sizes)('covers nothing of the launcher and its open system details at %ix%i', async (width, height) => {
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 200, body: quietPlans })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/', { width, height })
    await page.getByTestId('launch-entry-shell').waitFor()
    await page.getByTestId('runtime-status-summary').click()
    await page.getByTestId('system-details-content').waitFor()
    await page.getByText('Runtime controls').click()
    await page.getByTestId('btn-pause').waitFor()
    expect(await coveredBy(page, ['[data-testid="launch-entry-shell"]'], ['[data-testid="launch-crew-names"]', '[data-testid="btn-shutdown"]'])).toEqual([])
    await page.evaluate(() => document.fonts.ready)
    await page.getByTestId('launch-crew').scrollIntoViewIfNeeded()
    await screenshot(page, `companion-clear-launcher-${width}`)
    await page.getByTestId('btn-shutdown').scrollIntoViewIfNeeded()
    await screenshot(page, `companion-clear-system-${width}`)
    await page.context().close()
  })

  it.each(sizes)('covers nothing of the footer dock and its open system details at %ix%i', async (width, height) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/log', { width, height })
    await page.getByTestId('app-footer').waitFor()
    await page.getByTestId('runtime-status-summary').click()
    await page.getByTestId('system-details-content').waitFor()
    await page.getByText('Runtime controls').click()
    await page.getByTestId('btn-pause').waitFor()
    expect(await coveredBy(page, ['main', '[data-testid="app-footer"]'], ['[data-testid="btn-shutdown"]'])).toEqual([])
    await page.evaluate(() => document.fonts.ready)
    await page.getByTestId('btn-shutdown').scrollIntoViewIfNeeded()
    await screenshot(page, `companion-clear-log-dock-${width}`)
    await page.context().close()
  })
})
