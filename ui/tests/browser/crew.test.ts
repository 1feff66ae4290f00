import { readdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { fixtureDist, openContext, openOnboardedPage, screenshot, screenshotDir, startRuntime, uiDist, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()

const activeId = (page: Page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute('data-testid') || '')
const rosterNames = (page: Page) => page.getByTestId('crew-dialog-name').allTextContents()
const frameOf = (page: Page, role: string) =>
  page.locator(`[data-testid="crew-dialog-roster"] [data-role="${role}"] [aria-hidden="true"]`).first().getAttribute('style')
// Loaded and decoded: every sprite of the scope shows its sheet.
const sheetsLoaded = (page: Page, scope: string) =>
  page.waitForFunction(
    (selector) =>
      [...document.querySelectorAll<HTMLImageElement>(`${selector} img`)].every((i) => i.complete && i.naturalWidth > 0) &&
      [...document.querySelectorAll(`${selector} [data-testid="sprite-avatar"] [aria-hidden="true"]`)].every((el) =>
        el.getAttribute('style')?.includes('background-image'),
      ),
    scope,
  )

describe('built sprite sheets', () => {
  it('are hashed files of their own that the main script names, never data URLs', async () => {
    const files = await readdir(join(uiDist, 'assets'))
    const atlases = ['po', 'ba', 'designer', 'tl', 'bootstrap', 'fb', 'quality', 'devops', 'tobrel']
    const themes = ['studio', 'mission-control', 'deep-sea', 'skybound', 'shipmates', 'arcade', 'quest-party']
    const main = files.find((f) => /^index-[\w-]{8}\.js$/.test(f))!
    const script = await readFile(join(uiDist, 'assets', main), 'utf8')
    for (const atlas of atlases)
      for (const theme of themes) {
        const built = files.filter((f) => new RegExp(`^${atlas}-${theme}-[A-Za-z0-9_-]{8}\\.png$`).test(f))
        expect(built, `${atlas}-${theme}`).toHaveLength(1)
        expect(script).toContain(`/assets/${built[0]}`)
      }
    expect(script).not.toContain('data:image/png')
  })
})

describe('crew name dialog', () => {
  it('traps the keyboard, renames and redraws the roster at once, and keeps the choice over a reload', async () => {
    // No plan in flight, so the launcher shows its entry shell with the dialog's opener.
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 200, body: [] })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/')
    const opener = page.getByTestId('launch-crew-names')
    await opener.click()
    await expect.poll(() => activeId(page)).toBe('crew-dialog-heading')
    expect(await page.getByRole('dialog', { name: "Choose your crew's names" }).count()).toBe(1)
    expect(await page.locator('.app-shell').evaluate((el) => (el as HTMLElement).inert)).toBe(true)
    expect(await rosterNames(page)).toEqual(['Miles', 'Ishan', 'Noor', 'Tomas', 'Bea', 'Yuki', 'Lena', 'Owen'])
    expect(await page.getByRole('list', { name: 'Eight-person roster preview' }).count()).toBe(1)
    await sheetsLoaded(page, '[data-testid="crew-dialog-roster"]')
    expect(await frameOf(page, 'FB')).toContain('/assets/fb-studio-')
    await screenshot(page, 'crew-dialog-studio')

    await page.keyboard.press('Tab')
    expect(await activeId(page)).toBe('crew-dialog-close')
    await page.keyboard.press('Tab')
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).value)).toBe('classic')
    await page.keyboard.press('ArrowRight')
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).value)).toBe('mission-control')
    expect(await rosterNames(page)).toEqual(['Asha', 'Ravi', 'Eli', 'Samira', 'Jonah', 'Kai', 'Pax', 'Mateo'])
    await expect.poll(() => frameOf(page, 'FB')).toContain('/assets/fb-mission-control-')
    expect(await page.evaluate(() => [localStorage.getItem('corvane.pack'), localStorage.getItem('corvane.mode')])).toEqual([
      'mission-control',
      'careful',
    ])
    // Tab leaves the radio group for Done and wraps to Close; Shift+Tab wraps back.
    await page.keyboard.press('Tab')
    expect(await activeId(page)).toBe('crew-dialog-done')
    await page.keyboard.press('Tab')
    expect(await activeId(page)).toBe('crew-dialog-close')
    await page.keyboard.press('Shift+Tab')
    expect(await activeId(page)).toBe('crew-dialog-done')

    await page.getByLabel('Deep sea').check()
    expect((await rosterNames(page))[5]).toBe('Milo')
    await sheetsLoaded(page, '[data-testid="crew-dialog-roster"]')
    expect(await frameOf(page, 'Quality')).toContain('/assets/quality-deep-sea-')
    await screenshot(page, 'crew-dialog-deep-sea')
    // Every sprite of the interface follows the pack, the companion's too.
    await expect.poll(() => page.getByTestId('companion-sprite').getAttribute('style')).toContain('/assets/tobrel-deep-sea-')

    await page.keyboard.press('Escape')
    await expect.poll(() => page.getByTestId('crew-dialog').count()).toBe(0)
    await expect.poll(() => activeId(page)).toBe('launch-crew-names')
    expect(await page.locator('.app-shell').evaluate((el) => (el as HTMLElement).inert)).toBe(false)

    await page.reload()
    await page.getByTestId('launch-crew-names').click()
    await expect.poll(() => page.getByLabel('Deep sea').isChecked()).toBe(true)
    expect(await rosterNames(page)).toEqual(['Neri', 'Bao', 'Luz', 'Omar', 'Kira', 'Milo', 'Sade', 'Rin'])
    await page.getByTestId('crew-dialog-done').click()
    await expect.poll(() => page.getByTestId('crew-dialog').count()).toBe(0)
    await page.context().close()
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
  })
})

describe('crew preferences and the onboarding guard', () => {
  it('writes the five defaults on a first visit, and a flag set in the same step as a navigation passes the guard', async () => {
    const guardRuntime = await startRuntime({ dist: fixtureDist('guard') })
    try {
      const context = await openContext(files.browser)
      const page = await context.newPage()
      await page.goto(`${guardRuntime.origin}/#/board`)
      await expect.poll(() => new URL(page.url()).hash).toBe('#/welcome')
      // The welcome page names the team when it first mounts; the other four are the defaults.
      expect(
        await page.evaluate(() =>
          ['pack', 'mode', 'teamName', 'userName', 'onboarded'].map((k) => localStorage.getItem(`corvane.${k}`)),
        ),
      ).toEqual(['classic', 'balanced', expect.stringMatching(/^\S+ \S+$/), '', 'false'])
      await page.locator('#finish').click()
      await expect.poll(() => new URL(page.url()).hash).toBe('#/team')
      await context.close()
    } finally {
      await guardRuntime.stop()
    }
  })
})

const halt = (plan: string, n: number) => ({
  filename: `HALT-${n}.md`,
  filePath: `/blueprint/.corvane/halts/HALT-${n}.md`,
  guardrail: 'scope',
  plan_id: plan,
  evidence: 'the change touches billing',
  recommended: 'approve',
  resume_command: `corvane resume ${plan}`,
  written_at: '2026-03-10T11:59:00Z',
})

/** The sheet row the companion's sprite shows, from its background position at height 92. */
const companionRow = async (page: Page) => {
  const style = (await page.getByTestId('companion-sprite').getAttribute('style')) ?? ''
  const y = Number(/background-position:\s*\S+px\s+(-?[\d.]+)px/.exec(style)?.[1])
  return Math.round(((-y * 335) / 92 - 25) / 400) + 0 // never -0
}

describe('companion', () => {
  it('sits in the corner and turns attention-coloured while halts wait, steady across refreshes', async () => {
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/halts', status: 200, body: [halt('EP-0042', 1), halt('EP-0007', 2)] })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/team')
    const toggle = page.getByTestId('companion-toggle')
    await expect.poll(() => toggle.getAttribute('title')).toBe('Someone needs you')
    const box = (await page.getByTestId('companion').boundingBox())!
    expect(Math.round(1280 - (box.x + box.width))).toBe(28)
    expect(Math.round(800 - (box.y + box.height))).toBe(110)
    const sprite = (await page.getByTestId('companion-sprite').boundingBox())!
    expect([sprite.width, sprite.height]).toEqual([82, 92])
    expect(await toggle.evaluate((el) => getComputedStyle(el).borderTopColor)).toBe('rgb(255, 210, 63)')
    const badge = page.getByTestId('companion-badge')
    expect(await badge.evaluate((el) => [getComputedStyle(el).animationName, getComputedStyle(el).backgroundColor])).toEqual([
      'zn-breathe',
      'rgb(255, 210, 63)',
    ])
    expect(await page.getByTestId('companion-panel').count()).toBe(0)

    // Watch the mark through two 5 s refreshes of the halts.
    await page.evaluate(() => {
      const el = document.querySelector('[data-testid="companion-toggle"]')!
      const seen: string[] = []
      ;(window as unknown as { __attention: string[] }).__attention = seen
      new MutationObserver(() => seen.push(el.getAttribute('title') ?? '')).observe(el, { attributes: true })
    })
    const haltReads = async () => (await files.runtime.requests()).filter((r) => r.path === '/halts').length
    const before = await haltReads()
    await expect.poll(haltReads).toBeGreaterThanOrEqual(before + 2)
    expect(await page.evaluate(() => (window as unknown as { __attention: string[] }).__attention)).toEqual([])

    // The room names the plan of the first halt.
    await toggle.click()
    await expect.poll(() => page.getByTestId('companion-lines').locator('p').allTextContents()).toEqual([
      'EP-0042 is waiting on you.',
      'Want me to summarize the tradeoff before you answer?',
    ])
    await page.getByTestId('companion-panel').evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)))
    await screenshot(page, 'companion-team-halts')
    // Two moments of the greeting: the sprite moves between them.
    const spriteShot = (name: string) => page.getByTestId('companion').screenshot({ path: join(screenshotDir, `${name}.png`) })
    await spriteShot('companion-greet-a')
    const first = await page.getByTestId('companion-sprite').getAttribute('style')
    await expect.poll(() => page.getByTestId('companion-sprite').getAttribute('style')).not.toBe(first)
    await spriteShot('companion-greet-b')
    await page.context().close()
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
  })

  it('opens on the command event once, greets without restarting, and closes on the toggle and ✕', async () => {
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/halts', status: 200, body: [] })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board')
    const toggle = page.getByTestId('companion-toggle')
    await expect.poll(() => toggle.getAttribute('title')).toBe('Ask Tobrel')
    // Time only moves when the test moves it from here on.
    await page.clock.pauseAt(new Date((await page.evaluate(() => Date.now())) + 1_000))
    // Listening: idle or blink, once the sheet is decoded (a placeholder has no frame).
    await expect.poll(async () => [0, 1].includes(await companionRow(page))).toBe(true)
    await page.evaluate(() => window.dispatchEvent(new Event('corvane:focus-command')))
    await expect.poll(() => page.getByTestId('companion-panel').count()).toBe(1)
    expect(await companionRow(page)).toBe(4) // greet opens with needs-you
    expect(await page.getByTestId('companion-lines').textContent()).toBe(
      'Everything in "needs you" is blocked on a decision, not on code. Want the shortest path to unblocking the sprint?',
    )
    await page.clock.runFor(2_000)
    await page.evaluate(() => window.dispatchEvent(new Event('corvane:focus-command')))
    await page.clock.runFor(2_000)
    // Still open, and greet went on to idle after its 3.8 s: the second event restarted nothing.
    expect(await page.getByTestId('companion-panel').count()).toBe(1)
    expect(await companionRow(page)).toBe(0)

    await toggle.click()
    await expect.poll(() => page.getByTestId('companion-panel').count()).toBe(0)
    await toggle.click()
    expect(await companionRow(page)).toBe(4)
    await page.getByRole('button', { name: 'close', exact: true }).click()
    await expect.poll(() => page.getByTestId('companion-panel').count()).toBe(0)
    await page.context().close()
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
  })

  it.each([
    ['#/log', ['Every decision here is reversible. Ask me why any of them was made.']],
    ['#/team', ['The team is working. I can explain what any of them is doing, or why.']],
    ['#/settings', ['I can explain anything on this screen.']],
  ])('on %s says its line', async (hash, lines) => {
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/halts', status: 200, body: [] })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, hash)
    await page.getByTestId('companion-toggle').click()
    await expect.poll(() => page.getByTestId('companion-lines').locator('p').allTextContents()).toEqual(lines)
    await page.context().close()
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
  })

  it('sends nothing for a blank idea, keeps a failed one with its toast, and clears a created one', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/log')
    await page.getByTestId('companion-toggle').click()
    const input = page.getByTestId('companion-input')
    const generations = async () => (await files.runtime.requests()).filter((r) => r.path === '/blueprint/generate').length
    const sent = await generations()

    await input.fill('    ')
    await input.press('Enter')
    // Checked with the next idea: had the blank one been sent, it would be counted before that one.

    await files.runtime.control('/__test/overrides', { method: 'POST', path: '/blueprint/generate', status: 500, body: { error: 'boom' } })
    const idea = 'A tiny ledger for the bakery, with daily totals and a weekly export'
    await input.fill(`  ${idea}  `)
    await input.press('Enter')
    const failure = page.locator('[data-kind="error"]', { hasText: 'generate failed — ' })
    await expect.poll(() => failure.textContent()).toBe(`generate failed — ${idea.slice(0, 40)}`)
    expect(await input.inputValue()).toBe(`  ${idea}  `)
    await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true)
    expect(await generations()).toBe(sent + 1)
    await screenshot(page, 'companion-generate-failed')

    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    await input.fill('A habit tracker with streaks')
    await input.press('Enter')
    const created = page.locator('[data-kind="info"]', { hasText: 'created ' })
    await expect.poll(() => created.textContent()).toMatch(/^created \S+ — ".+" \([a-z-]+\)$/)
    expect(await input.inputValue()).toBe('')
    await page.context().close()
  })
})
