// The room against the stand-in's seeded plans: EP-0002 in flight (the automatic focus) and
// EP-0003 halted by its budget guardrail with its tech lead at work.
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { launchBrowser, openOnboardedPage, screenshot, startRuntime, type Runtime } from './harness'

let runtime: Runtime
let browser: Browser
beforeAll(async () => {
  ;[runtime, browser] = await Promise.all([startRuntime(), launchBrowser()])
})
afterAll(async () => {
  await browser?.close()
  await runtime?.stop()
})
beforeEach(async () => {
  await runtime.control('/__test/reset', {})
  await runtime.control('/__test/overrides', undefined, 'DELETE')
})

const count = async (path: string) => (await runtime.requests()).filter((r) => r.path === path).length

async function openHalted(page: Page) {
  await expect.poll(() => page.getByTestId('team-plan-select').count()).toBe(1)
  await page.getByLabel('Focus plan').selectOption('EP-0003')
  await expect.poll(() => page.getByTestId('team-halt').count()).toBe(1)
}

describe('room', () => {
  it('shows the halted agent only in the halt card, and keeps a direction typed across refreshes', async () => {
    const page = await openOnboardedPage(browser, runtime.origin, '#/team')
    await expect.poll(() => page.getByTestId('team-pipeline').count()).toBe(1)
    expect(await page.getByTestId('team-heading').locator('..').textContent()).toContain('1 working')
    await openHalted(page)
    expect(await page.getByTestId('team-heading').locator('..').textContent()).toContain('0 working · 1 waiting on you')
    const wrapper = page.getByTestId('team-halt').locator('..')
    expect(await wrapper.getAttribute('data-testid')).toBe('agent-TL')
    expect(await wrapper.getAttribute('data-status')).toBe('active')
    expect(await page.getByTestId('team-pipeline').count()).toBe(0)
    expect(await page.locator('[data-testid="agent-TL"]').count()).toBe(1)

    const input = page.getByTestId('team-halt-input')
    await input.click()
    await input.pressSequentially('narrow it')
    for (let i = 0; i < 2; i++) {
      const before = await count('/halts')
      await page.clock.runFor(5_000)
      await expect.poll(() => count('/halts')).toBeGreaterThan(before)
      await input.pressSequentially(` ${i}`)
    }
    expect(await input.inputValue()).toBe('narrow it 0 1')
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true)

    // The card selected the halted agent: its board says it needs the user.
    expect(await page.getByTestId('agent-board').textContent()).toContain('TL · feasibility · needs you')
    await page.context().close()
  })

  it('reads an expanded decision once, even when it is collapsed and expanded again before the answer', async () => {
    const page = await openOnboardedPage(browser, runtime.origin, '#/team')
    await openHalted(page)
    await page.locator('[data-testid="agent-PO"]').click()
    const toggle = page.getByTestId('agent-board-decision').first().getByRole('button')
    const id = (await toggle.textContent())!.match(/D-\d+/)![0]
    await runtime.control('/__test/overrides', { method: 'GET', path: `/decisions/${id}`, delayMs: 1500 })

    await toggle.click()
    expect(await toggle.getAttribute('aria-expanded')).toBe('true')
    expect(await page.getByTestId('agent-board-artifact').textContent()).toContain('loading…')
    await toggle.click()
    expect(await page.getByTestId('agent-board-artifact').count()).toBe(0)
    await toggle.click()
    await expect.poll(() => page.getByTestId('agent-board-artifact').textContent(), { timeout: 10_000 }).toContain(id)
    await toggle.click()
    await toggle.click()
    expect(await page.getByTestId('agent-board-artifact').textContent()).toContain(id)
    expect(await count(`/decisions/${id}`)).toBe(1)
    await page.context().close()
  })

  it('replaces evidence, command and age at once when the focus moves between two halted plans', async () => {
    const halt = (plan: string, evidence: string, at: string) => ({
      filename: `HALT-budget-${plan}.md`, filePath: `/t/.corvane/halts/HALT-budget-${plan}.md`, guardrail: 'budget',
      plan_id: plan, evidence, recommended: '', resume_command: `/resume ${plan}`, written_at: at,
    })
    const detail = await (await fetch(`${runtime.origin}/plans/EP-0001`)).json()
    await runtime.control('/__test/overrides', { method: 'GET', path: '/plans/EP-0001', status: 200, body: { ...detail, status: 'halted' } })
    await runtime.control('/__test/overrides', {
      method: 'GET', path: '/halts', status: 200,
      body: [halt('EP-0003', 'first evidence', '2026-03-10T11:58:00Z'), halt('EP-0001', 'second evidence', '2026-03-10T09:00:00Z')],
    })
    const page = await openOnboardedPage(browser, runtime.origin, '#/team')
    await openHalted(page)
    const card = page.getByTestId('team-halt')
    await expect.poll(() => card.textContent()).toContain('first evidence')
    expect(await card.textContent()).toContain('/resume EP-0003')
    expect(await card.textContent()).toContain('needs you · 2m ago')
    await page.getByLabel('Focus plan').selectOption('EP-0001')
    await expect.poll(() => card.textContent()).toContain('second evidence')
    const text = await card.textContent()
    expect(text).toContain('/resume EP-0001')
    expect(text).toContain('needs you · 3h ago')
    expect(text).not.toContain('first evidence')
    await page.context().close()
  })

  it.each([
    [1280, 800, 'room-halt-1280x800'],
    [560, 800, 'room-halt-560'],
  ])('screenshot at %ix%i', async (width, height, name) => {
    const page = await openOnboardedPage(browser, runtime.origin, '#/team', { width, height })
    await openHalted(page)
    await page.evaluate(() => document.fonts.ready)
    await screenshot(page, name)
    await page.context().close()
  })
})
