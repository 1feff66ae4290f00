// Escape closes the corner and system panels; narrow setup rows keep their words whole; plan
// addresses that are too long or not plans at all.
import { describe, expect, it } from 'vitest'
import { openOnboardedPage, runtimeAndBrowserForFile, screenshot } from './harness'

const files = runtimeAndBrowserForFile()

const activeTestid = (page: import('playwright-core').Page) =>
  page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName ?? '')

describe('Escape', () => {
  it('closes the system details from inside them and leaves the focus on their summary', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board')
    await page.getByTestId('runtime-status-summary').first().click()
    await page.getByTestId('system-details-content').waitFor()
    await page.getByRole('link', { name: 'Open Setup' }).focus()
    await page.keyboard.press('Escape')
    await expect.poll(() => page.getByTestId('system-details-content').count()).toBe(0)
    expect(await activeTestid(page)).toBe('runtime-status-summary')
    await page.context().close()
  })

  it('closes the companion panel from its idea field and leaves the focus on its toggle', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board')
    await page.getByTestId('companion-toggle').click()
    await page.getByTestId('companion-input').fill('half an idea')
    await page.getByTestId('companion-input').focus()
    await page.keyboard.press('Escape')
    await expect.poll(() => page.getByTestId('companion-panel').count()).toBe(0)
    expect(await activeTestid(page)).toBe('companion-toggle')
    await page.context().close()
  })
})

describe('narrow setup rows', () => {
  it('wrap between words at 560 px', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/setup', { width: 560, height: 900 })
    const details = page.locator('[data-testid="setup-check-row"] > span.flex-1')
    await expect.poll(() => details.count()).toBeGreaterThan(0)
    // Every line break of a detail falls at a space: no word is split over two lines.
    const split = await details.evaluateAll((spans) =>
      spans.flatMap((span) => {
        const text = span.textContent ?? ''
        const node = span.firstChild
        if (!node) return []
        const range = document.createRange()
        let lastTop: number | null = null
        const broken: string[] = []
        for (let i = 0; i < text.length; i++) {
          range.setStart(node, i)
          range.setEnd(node, i + 1)
          const top = range.getClientRects()[0]?.top
          if (top === undefined) continue
          if (lastTop !== null && top > lastTop + 2 && text[i - 1] !== ' ' && text[i] !== ' ') broken.push(text.slice(Math.max(0, i - 8), i + 8))
          lastTop = top
        }
        return broken
      }),
    )
    expect(split).toEqual([])
    await screenshot(page, 'setup-560')
    await page.context().close()
  })
})

describe('plan addresses', () => {
  it('wraps a 20,000-character plan id instead of scrolling sideways', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, `#/p/EP-${'9'.repeat(20_000)}`, { width: 1280, height: 800 })
    await page.getByTestId('plan-heading').waitFor()
    await expect.poll(() => page.getByRole('group', { name: /state$/ }).first().getAttribute('data-phase')).toBe('error')
    const wide = await page.evaluate(() =>
      [...document.querySelectorAll('body *')]
        .filter((el) => el.getBoundingClientRect().right > document.documentElement.clientWidth + 1)
        .map((el) => `${el.parentElement?.outerHTML.slice(0, 200)}`),
    )
    expect(wide).toEqual([])
    await page.context().close()
  })

  it.each(['..', '.', '%2E%2E'])('says "%s" is not a plan and reads nothing for it', async (id) => {
    await files.runtime.control('/__test/requests', undefined, 'DELETE')
    const page = await openOnboardedPage(files.browser, files.runtime.origin, `#/p/${id}`)
    await expect
      .poll(() => page.getByTestId('plan-not-addressable').textContent())
      .toBe('This address is not a plan: "." and ".." are not plan ids.')
    expect(await page.getByText('The runtime returned an unexpected response.').count()).toBe(0)
    const reads = (await files.runtime.requests()).map((r) => r.path)
    expect(reads.filter((p) => p.startsWith('/plans/'))).toEqual([])
    await page.context().close()
  })
})
