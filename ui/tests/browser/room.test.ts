// The room against the stand-in's seeded plans: EP-0002 in flight (the automatic focus) and
// EP-0003 halted by its budget guardrail with its tech lead at work.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { holdRequests, liveUpdatesOpen, openOnboardedPage, resumeBodies, screenshot, sentCount, settled, startRuntime, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile({ reseed: true })

const count = async (path: string) => (await files.runtime.requests()).filter((r) => r.path === path).length

/** The state notice of one room read, by its label. */
const notice = (page: Page, label: string) => page.getByRole('group', { name: `${label} state` })
/** The plan line, rail and everything below them show only while a plan is shown. */
const planShown = async (page: Page) => (await page.getByTestId('phase-rail').count()) === 1
const detailOf = async (id: string) => (await (await fetch(`${files.runtime.origin}/plans/${id}`)).json()) as Record<string, unknown>

async function openHalted(page: Page) {
  await expect.poll(() => page.getByTestId('team-plan-select').count()).toBe(1)
  await page.getByLabel('Focus plan').selectOption('EP-0003')
  await expect.poll(() => page.getByTestId('team-halt').count()).toBe(1)
}

describe('room', () => {
  it('shows the halted agent only in the halt card, and keeps a direction typed across refreshes', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team')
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
      const sent = sentCount(page, '/halts')
      await page.clock.runFor(5_000)
      await settled(page, '/halts', sent + 1)
      await input.pressSequentially(` ${i}`)
    }
    expect(await input.inputValue()).toBe('narrow it 0 1')
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true)

    // The card selected the halted agent: its board says it needs the user.
    expect(await page.getByTestId('agent-board').textContent()).toContain('TL · feasibility · needs you')
    await page.context().close()
  })

  it('reads an expanded decision once, even when it is collapsed and expanded again before the answer', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team')
    await openHalted(page)
    await page.locator('[data-testid="agent-PO"]').click()
    const toggle = page.getByTestId('agent-board-decision').first().getByRole('button')
    const id = (await toggle.textContent())!.match(/D-\d+/)![0]
    await files.runtime.control('/__test/overrides', { method: 'GET', path: `/decisions/${id}`, delayMs: 1500 })

    await toggle.click()
    expect(await toggle.getAttribute('aria-expanded')).toBe('true')
    expect(await page.getByTestId('agent-board-artifact').textContent()).toContain('loading…')
    await toggle.click()
    expect(await page.getByTestId('agent-board-artifact').count()).toBe(0)
    await toggle.click()
    await expect.poll(() => page.getByTestId('agent-board-artifact').textContent()).toContain(id)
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
    const detail = await (await fetch(`${files.runtime.origin}/plans/EP-0001`)).json()
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans/EP-0001', status: 200, body: { ...detail, status: 'halted' } })
    await files.runtime.control('/__test/overrides', {
      method: 'GET', path: '/halts', status: 200,
      body: [halt('EP-0003', 'first evidence', '2026-03-10T11:58:00Z'), halt('EP-0001', 'second evidence', '2026-03-10T09:00:00Z')],
    })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team')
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

  it('resumes with the trimmed direction, keeps the draft through a refused resume, and drops the card once the halt is gone', async () => {
    // Its own runtime: the real resume at the end ends the seeded halt for good.
    const own = await startRuntime()
    try {
      const page = await openOnboardedPage(files.browser, own.origin, '#/team')
      const bodies = resumeBodies(page)
      await openHalted(page)
      const input = page.getByTestId('team-halt-input')
      const button = page.getByTestId('team-resume')
      await own.control('/__test/overrides', { method: 'POST', path: '/resume/EP-0003', status: 200, body: { ok: true } })
      for (const text of ['', '   ', '  ok  ']) {
        await expect.poll(() => button.isEnabled()).toBe(true)
        const before = bodies.length
        await input.fill(text)
        await input.press('Enter')
        await expect.poll(() => bodies.length).toBe(before + 1)
      }
      expect(bodies).toEqual([{}, {}, { input: 'ok' }])

      await own.control('/__test/overrides', { method: 'POST', path: '/resume/EP-0003', status: 409, body: { error: 'not-halted' } })
      await expect.poll(() => button.isEnabled()).toBe(true)
      await input.fill('narrow it to the first milestone')
      await button.click()
      await expect.poll(() => page.getByTestId('team-resume-error').textContent()).toBe('This plan is not currently resumable.')
      expect(await page.getByTestId('team-halt').count()).toBe(1)
      expect(await input.inputValue()).toBe('narrow it to the first milestone')
      await expect.poll(() => button.isEnabled()).toBe(true)

      // The stand-in's own resume removes the halt file; the re-read halt list no longer holds it.
      await own.control('/__test/overrides', undefined, 'DELETE')
      await button.click()
      await expect.poll(() => page.getByTestId('team-halt').count()).toBe(0)
      expect(bodies[bodies.length - 1]).toEqual({ input: 'narrow it to the first milestone' })
      expect(await page.getByTestId('team-resume-error').count()).toBe(0)
      expect(await page.getByTestId('team-heading').locator('..').textContent()).not.toContain('waiting on you')
      await page.context().close()
    } finally {
      await own.stop()
    }
  })

  it.each([
    ['/plans', 500, 'plans', false],
    ['/halts', 500, 'halts', true],
    ['/plans/EP-0002', 404, 'focused plan', false],
  ] as const)('a failed read of %s on opening shows in its notice, and Retry recovers', async (path, status, label, shown) => {
    await files.runtime.control('/__test/overrides', { method: 'GET', path, status, body: { error: 'failed', detail: 'on purpose' } })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team')
    await expect.poll(() => notice(page, label).getAttribute('data-phase')).toBe('error')
    expect(await notice(page, label).getByRole('alert').textContent()).toMatch(new RegExp(`^${label}: `))
    if (status === 404) expect(await notice(page, label).textContent()).toContain('This plan was not found.')
    expect(await planShown(page)).toBe(shown)
    // Once the stream opens, its catch-up reads the path again: let that read fail too, so
    // Retry, not the catch-up, is what meets the override's end.
    await expect.poll(() => sentCount(page, path)).toBeGreaterThanOrEqual(2)
    await settled(page, path)
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    await notice(page, label).getByRole('button', { name: 'Retry' }).click()
    await expect.poll(() => planShown(page)).toBe(true)
    await expect.poll(() => notice(page, label).getAttribute('data-phase')).toBe('success')
    expect(await page.getByTestId('team-pipeline').count()).toBe(1)
    await page.context().close()
  })

  it('keeps the focused plan while it is re-read, and takes it off the screen once that re-read fails', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team')
    await expect.poll(() => page.getByTestId('team-pipeline').count()).toBe(1)
    await liveUpdatesOpen(page)
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans/EP-0002', status: 500, body: { error: 'failed' } })
    const held = await holdRequests(page, '/plans/EP-0002')
    await files.runtime.control('/__test/events', { event: 'phase.start', data: { plan_id: 'EP-0002' } })
    await expect.poll(() => notice(page, 'focused plan').getAttribute('data-phase')).toBe('loading')
    expect(await planShown(page)).toBe(true)
    expect(await page.getByTestId('team-heading').locator('..').textContent()).toContain('1 working')
    await held.release()
    await expect.poll(() => notice(page, 'focused plan').getAttribute('data-phase')).toBe('error')
    expect(await planShown(page)).toBe(false)
    expect(await page.getByTestId('team-pipeline').count()).toBe(0)
    expect(await page.getByTestId('agent-board').count()).toBe(0)
    expect(await page.getByTestId('team-heading').locator('..').textContent()).not.toContain('working')
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    await notice(page, 'focused plan').getByRole('button', { name: 'Retry' }).click()
    await expect.poll(() => planShown(page)).toBe(true)
    await page.context().close()
  })

  it("shows the principal reviewer's notes, reads each once, keeps a failed read's text, and names the bench", async () => {
    const detail = await detailOf('EP-0002')
    const note = (id: string, phase: string, at: string) =>
      ({ decision_id: id, phase, decided_at: at, deciding_role: 'Tobrel', provider: 'stand-in', model: 'simulated-crew', backend: 'local' })
    await files.runtime.control('/__test/overrides', {
      method: 'GET', path: '/plans/EP-0002', status: 200,
      body: {
        ...detail,
        decisions: [...(detail.decisions as unknown[]), note('D-0101', 'spec', '2026-03-10T09:05:00Z'), note('D-0102', 'build', '2026-03-10T11:30:00Z')],
      },
    })
    await files.runtime.control('/__test/overrides', {
      method: 'GET', path: '/decisions/D-0101', status: 200,
      body: {
        decision_id: 'D-0101', plan_id: 'EP-0002', phase: 'spec', decided_at: '2026-03-10T09:05:00Z', deciding_role: 'Tobrel',
        body: '# Review\n\nThe draft leaves **export limits** open.', runtime_version: '0.1.0',
      },
    })
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/decisions/D-0102', status: 404, body: { error: 'not found' } })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team')
    const reviewer = page.getByTestId('observer-Tobrel')
    await expect.poll(() => reviewer.count()).toBe(1)
    expect(await reviewer.textContent()).toContain('Tobrel · principal reviewer')
    expect(await reviewer.textContent()).toContain('popped in 2 times · review notes')
    const toggles = page.getByTestId('observer-review-note').getByRole('button')
    expect(await toggles.allTextContents()).toEqual(['▸ D-0101 · spec · 09:05', '▸ D-0102 · build · 11:30'])
    expect((await page.getByText('on the bench: ').textContent())?.trim()).toBe('on the bench: Designer — /summon Designer to pull one in')

    await toggles.nth(0).click()
    const body = page.getByTestId('observer-review-note-body')
    await expect.poll(() => body.textContent()).toContain('The draft leaves export limits open.')
    expect(await body.locator('strong').textContent()).toBe('export limits')
    await page.evaluate(() => document.fonts.ready)
    await reviewer.scrollIntoViewIfNeeded()
    await screenshot(page, 'room-review-notes')
    expect(await toggles.nth(0).getAttribute('aria-expanded')).toBe('true')
    await toggles.nth(1).click()
    // At most one decision is open in the whole room.
    expect(await toggles.nth(0).getAttribute('aria-expanded')).toBe('false')
    await expect.poll(() => body.textContent()).toContain('(could not load D-0102: This decision was not found.)')
    await toggles.nth(0).click()
    await toggles.nth(1).click()
    expect(await body.textContent()).toContain('(could not load D-0102: This decision was not found.)')
    expect([await count('/decisions/D-0101'), await count('/decisions/D-0102')]).toEqual([1, 1])
    await page.context().close()
  })

  it('keeps the selected role when the focus moves to another plan, and shows its board there', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team')
    await expect.poll(() => page.getByTestId('team-pipeline').count()).toBe(1)
    const board = page.getByTestId('agent-board')
    expect(await board.textContent()).toContain('click an agent to see their board.')
    await page.locator('[data-testid="agent-PO"]').click()
    expect(await board.textContent()).toContain('PO · triage · done')
    expect(await page.getByTestId('agent-board-decision').allTextContents()).toEqual([expect.stringContaining('D-0009 · triage')])
    await page.getByLabel('Focus plan').selectOption('EP-0003')
    await expect.poll(() => page.getByTestId('agent-board-decision').allTextContents()).toEqual([expect.stringContaining('D-0013 · triage')])
    expect(await board.textContent()).toContain('PO · triage · done')
    await page.context().close()
  })

  it.each([
    [1280, 800, 'room-halt-1280x800'],
    [560, 800, 'room-halt-560'],
  ])('screenshot at %ix%i', async (width, height, name) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team', { width, height })
    await openHalted(page)
    await page.evaluate(() => document.fonts.ready)
    await screenshot(page, name)
    await page.context().close()
  })
})
