// The plan page against the stand-in's seeded plans: EP-0001 done, EP-0002 in flight, EP-0003
// halted by its budget guardrail, EP-0005 a draft.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { openOnboardedPage, resumeBodies, screenshot, sentCount, settled, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile({ reseed: true })

const dotStates = (page: Page) =>
  page.locator('[data-testid^="phase-dot-"]').evaluateAll((dots) => dots.map((d) => d.getAttribute('data-state')).join(' '))


describe('plan page', () => {
  it('resumes a halted plan with the trimmed direction, and keeps the draft through a refused resume', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/p/EP-0003')
    const bodies = resumeBodies(page)
    const card = page.getByTestId('halt-banner')
    await expect.poll(() => card.count()).toBe(1)
    expect(await page.getByTestId('plan-status').textContent()).toContain('needs you')
    expect(await card.textContent()).toContain('the team')
    expect(await card.textContent()).toContain('budget guardrail')
    expect(await page.getByTestId('timeline-halt').textContent()).toContain('HALT budget waiting on you')
    expect(await dotStates(page)).toBe('done done done now next next next next')

    // The stand-in answers these resumes without ending the halt, so the card stays.
    await files.runtime.control('/__test/overrides', { method: 'POST', path: '/resume/EP-0003', status: 200, body: { ok: true } })
    const input = page.getByTestId('resume-direction')
    for (const text of ['', '   ', '  ok  ']) {
      await expect.poll(() => page.getByTestId('halt-resume').isEnabled()).toBe(true)
      const before = bodies.length
      await input.fill(text)
      await input.press('Enter')
      await expect.poll(() => bodies.length).toBe(before + 1)
    }
    await expect.poll(() => bodies).toEqual([{}, {}, { input: 'ok' }])

    await files.runtime.control('/__test/overrides', {
      method: 'POST', path: '/resume/EP-0003', status: 409, body: { error: 'not-halted' },
    })
    await expect.poll(() => page.getByTestId('halt-resume').isEnabled()).toBe(true)
    await input.fill('try the cheaper model')
    await page.getByTestId('halt-resume').click()
    await expect.poll(() => page.getByTestId('plan-resume-error').textContent()).toBe('This plan is not currently resumable.')
    expect(await input.inputValue()).toBe('try the cheaper model')
    await expect.poll(() => page.getByTestId('halt-resume').isEnabled()).toBe(true)
    await page.context().close()
  })

  it('shows the draft note, the done note, the gates and every phase done for a done plan', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/p/EP-0005')
    await expect.poll(() => page.getByTestId('plan-draft-next').count()).toBe(1)
    expect((await page.getByTestId('plan-draft-next').textContent())?.replace(/\s+/g, ' ').trim()).toBe(
      'Finish this draft In your project, find the Markdown file starting with EP-0005 in .corvane/plans/. Add relative ' +
        'file paths under touches and measurable checks under acceptance_criteria. Set status: ready when you want work to begin.',
    )
    expect(await page.getByTestId('plan-output-review').count()).toBe(0)

    await page.goto(`${files.runtime.origin}/#/p/EP-0001`)
    await expect.poll(() => page.getByTestId('plan-output-review').count()).toBe(1)
    expect(await page.getByTestId('plan-output-review').textContent()).toContain(
      'The configured verification command passed during the build.',
    )
    expect(await page.getByTestId('plan-draft-next').count()).toBe(0)
    expect(await dotStates(page)).toBe('done done done done done done done done')
    expect(await page.getByTestId('gate-triage').textContent()).toContain('✓')
    expect(await page.getByTestId('gate-triage').textContent()).toContain('product owner ·')
    expect(await page.getByTestId('decision-row').count()).toBeGreaterThan(0)
    await page.context().close()
  })

  it('shows only the heading and the error for a plan that does not exist', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/p/EP-9999')
    await expect.poll(() => page.getByTestId('plan-view').textContent()).toContain('This plan was not found.')
    expect(await page.getByTestId('plan-heading').textContent()).toBe('Plan EP-9999')
    expect(await page.getByTestId('plan-view').getByRole('button', { name: 'Retry' }).count()).toBe(1)
    for (const hook of ['plan-status', 'phase-rail', 'plan-gates', 'halt-banner', 'empty']) {
      expect(await page.getByTestId(hook).count()).toBe(0)
    }
    await page.context().close()
  })

  it('"watch them in the room →" pins the plan and opens the room', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/p/EP-0003')
    await expect.poll(() => page.getByTestId('plan-watch-room').count()).toBe(1)
    await page.getByTestId('plan-watch-room').click()
    await expect.poll(() => page.url()).toMatch(/#\/team$/)
    // The header's crumb follows the pinned plan, not the automatic one (EP-0002 is in flight).
    await expect.poll(() => page.locator('header').first().textContent()).toContain('ep/0003-rate-limit-the-public-api')
    // And the room shows that plan, halt card included.
    await expect.poll(() => page.getByLabel('Focus plan').inputValue()).toBe('EP-0003')
    await expect.poll(() => page.getByTestId('team-halt').count()).toBe(1)
    expect(await page.getByTestId('team-heading').locator('..').textContent()).toContain('0 working · 1 waiting on you')
    await page.context().close()
  })

  it('shows a card per halt of the plan, and the two share one draft', async () => {
    const [seeded] = (await files.runtime.control('/halts')) as { filePath: string }[]
    const second = { ...seeded!, filename: 'HALT-scope-EP-0003.md', filePath: seeded!.filePath.replace('budget', 'scope'), guardrail: 'scope', evidence: 'The plan now touches billing too.' }
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/halts', status: 200, body: [seeded, second] })
    await files.runtime.control('/__test/overrides', { method: 'POST', path: '/resume/EP-0003', status: 200, body: { ok: true } })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/p/EP-0003')
    const bodies = resumeBodies(page)
    const cards = page.getByTestId('halt-banner')
    await expect.poll(() => cards.count()).toBe(2)
    expect(await cards.nth(0).textContent()).toContain('budget guardrail')
    expect(await cards.nth(1).textContent()).toContain('scope guardrail')
    expect(await page.getByTestId('timeline-halt').allTextContents()).toEqual([
      expect.stringContaining('HALT budget waiting on you'),
      expect.stringContaining('HALT scope waiting on you'),
    ])
    const fields = page.getByTestId('resume-direction')
    await fields.nth(0).pressSequentially('keep billing')
    // Typing goes on across two 5 s refreshes of the halt list.
    for (const word of [' out', ' please']) {
      const sent = sentCount(page, '/halts')
      await page.clock.runFor(5_000)
      await settled(page, '/halts', sent + 1)
      await fields.nth(0).pressSequentially(word)
    }
    await expect.poll(() => fields.nth(1).inputValue()).toBe('keep billing out please')
    expect(await fields.nth(0).inputValue()).toBe('keep billing out please')
    expect(await fields.nth(0).evaluate((el) => el === document.activeElement)).toBe(true)
    await fields.nth(1).press('Enter')
    await expect.poll(() => bodies).toEqual([{ input: 'keep billing out please' }])
    await page.evaluate(() => document.fonts.ready)
    await cards.nth(1).scrollIntoViewIfNeeded()
    await screenshot(page, 'plan-page-two-halts')
    await page.context().close()
  })

  it.each([
    [1280, 800, 'plan-page-1280x800'],
    [560, 800, 'plan-page-560'],
  ])('screenshot at %ix%i', async (width, height, name) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/p/EP-0003', { width, height })
    await expect.poll(() => page.getByTestId('halt-banner').count()).toBe(1)
    await page.evaluate(() => document.fonts.ready)
    await screenshot(page, name)
    await page.context().close()
  })
})
