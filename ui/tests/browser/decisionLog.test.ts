// The decision log: day groups in the runtime's order, its two filters, the empty and failed reads.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { liveUpdatesOpen, openOnboardedPage, screenshot, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile({ reseed: true })

// The page clock starts at 2026-03-10 12:00 UTC.
const row = (id: string, plan: string, phase: string, role: string, at: string) =>
  ({ decision_id: id, plan_id: plan, phase, decided_at: at, deciding_role: role })
const decisions = [
  row('D-0006', 'EP-0002', 'build', 'FB', '2026-03-10T11:00:00Z'),
  row('D-0005', 'EP-0002', 'feasibility', 'TL', '2026-03-09T15:00:00Z'),
  row('D-0004', 'EP-0001', 'spec', 'BA', '2026-03-07T10:00:00Z'),
  row('D-0003', 'EP-0001', 'triage', 'PO', '2026-03-10T08:00:00Z'),
  row('D-0002', 'EP-0001', 'triage', 'PO', 'sometime last week'),
]
const serve = (body: unknown, status = 200) =>
  files.runtime.control('/__test/overrides', { method: 'GET', path: '/decisions', status, body })

/** Each group's label and its rows' ids. */
const groups = (page: Page) =>
  page.locator('[data-testid="decision-list"] section').evaluateAll((sections) =>
    sections.map((s) => [
      s.querySelector('h2')?.textContent?.trim(),
      [...s.querySelectorAll('[data-testid="decision-row"] button')].map((b) => b.textContent?.trim()).join(','),
    ]),
  )
const options = (page: Page, testid: string) => page.getByTestId(testid).locator('option').allTextContents()

describe('decision log', () => {
  it('groups by local day in the order received and filters by phase and role', async () => {
    await serve(decisions)
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/log')
    await expect.poll(() => groups(page)).toEqual([
      ['today', 'D-0006,D-0003'],
      ['yesterday', 'D-0005'],
      ['3/7/2026', 'D-0004'],
      ['sometime last week', 'D-0002'],
    ])
    expect(await page.getByTestId('log-heading').textContent()).toBe('decision log')
    expect(await options(page, 'log-filter-phase')).toEqual(['all phases', 'build', 'feasibility', 'spec', 'triage'])
    expect(await options(page, 'log-filter-role')).toEqual(['all roles', 'FB', 'TL', 'BA', 'PO'])
    const first = page.getByTestId('decision-row').first()
    expect(await first.textContent()).toContain('EP-0002 · FB')
    expect(await first.getByRole('link').getAttribute('href')).toBe('#/p/EP-0002')
    expect(await first.locator('[title]').getAttribute('title')).toBe('3/10/2026, 11:00:00 AM')
    expect(await first.locator('[title]').textContent()).toBe('1h ago')

    await page.getByLabel('Filter decisions by phase').selectOption('triage')
    await expect.poll(() => groups(page)).toEqual([['today', 'D-0003'], ['sometime last week', 'D-0002']])
    await page.getByLabel('Filter decisions by role').selectOption('BA')
    await expect.poll(() => groups(page)).toEqual([])
    expect(await page.getByTestId('log-filter-empty').textContent()).toBe('no loaded decisions match those filters.')
    await page.getByLabel('Filter decisions by phase').selectOption('')
    await page.getByLabel('Filter decisions by role').selectOption('')
    await expect.poll(() => page.getByTestId('decision-row').count()).toBe(5)
    expect(await page.getByTestId('log-filter-empty').count()).toBe(0)
    await page.context().close()
  })

  it('keeps a chosen phase that vanished after a re-read, with no rows under it', async () => {
    await serve(decisions)
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/log')
    await expect.poll(() => page.getByTestId('decision-row').count()).toBe(5)
    await page.getByLabel('Filter decisions by phase').selectOption('feasibility')
    await expect.poll(() => groups(page)).toEqual([['yesterday', 'D-0005']])
    await liveUpdatesOpen(page)

    // A new decision arrives and the re-read list no longer holds a feasibility decision.
    await serve([row('D-0007', 'EP-0002', 'build', 'FB', '2026-03-10T11:30:00Z'), ...decisions.filter((d) => d.phase !== 'feasibility')])
    await files.runtime.control('/__test/events', { event: 'phase.decision', data: { plan_id: 'EP-0002' } })
    await expect.poll(() => options(page, 'log-filter-phase')).toEqual(['all phases', 'build', 'spec', 'triage', 'feasibility'])
    expect(await page.getByLabel('Filter decisions by phase').inputValue()).toBe('feasibility')
    expect(await page.getByTestId('decision-row').count()).toBe(0)
    expect(await page.getByTestId('log-filter-empty').textContent()).toBe('no loaded decisions match those filters.')

    await page.getByLabel('Filter decisions by phase').selectOption('')
    await expect.poll(() => page.getByTestId('decision-row').count()).toBe(5)
    expect(await options(page, 'log-filter-phase')).toEqual(['all phases', 'build', 'spec', 'triage'])
    await page.context().close()
  })

  it('says so when there are no decisions, and shows only the notice when the read fails', async () => {
    await serve([])
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/log')
    await expect.poll(() => page.getByTestId('empty').textContent()).toBe('no decisions yet.')
    expect(await page.getByTestId('decision-list').count()).toBe(0)
    await page.context().close()

    await serve({ error: 'boom' }, 500)
    const failed = await openOnboardedPage(files.browser, files.runtime.origin, '#/log')
    await expect.poll(() => failed.getByRole('button', { name: 'Retry' }).count()).toBe(1)
    expect(await failed.getByTestId('decision-list').count()).toBe(0)
    expect(await failed.getByTestId('empty').count()).toBe(0)
    await serve(decisions)
    await failed.getByRole('button', { name: 'Retry' }).click()
    await expect.poll(() => failed.getByTestId('decision-row').count()).toBe(5)
    await failed.context().close()
  })

  it.each([
    [1280, 800, 'decision-log-1280x800'],
    [560, 800, 'decision-log-560'],
  ])('screenshot at %ix%i', async (width, height, name) => {
    await serve(decisions)
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/log', { width, height })
    await expect.poll(() => page.getByTestId('decision-row').count()).toBe(5)
    await page.evaluate(() => document.fonts.ready)
    await screenshot(page, name)
    await page.context().close()
  })
})
