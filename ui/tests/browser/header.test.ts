import type { Page } from 'playwright-core'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { openOnboardedPage, screenshot, sentCount, settled, type PageOptions, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()
beforeEach(async () => {
  await files.runtime.control('/__test/reset', {})
})
// A page left open by a failed test would go on polling into the next test's counts.
const pages: Page[] = []
afterEach(async () => {
  await Promise.all(pages.splice(0).map((page) => page.context().close()))
})

const navActive = 'rgb(50, 49, 63)'
const activeTestId = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? '')
const requestsTo = async (path: string) => (await files.runtime.requests()).filter((r) => r.path === path).length
const systemReads = async () => ({
  launch: await requestsTo('/system/launch'),
  providers: await requestsTo('/system/providers'),
  resources: await requestsTo('/system/resources'),
})

async function open(hash: string, options: PageOptions = {}) {
  const page = await openOnboardedPage(files.browser, files.runtime.origin, hash, options)
  pages.push(page)
  return page
}

async function engaged(hash = '#/team', options: PageOptions = {}) {
  const page = await open(hash, options)
  await page.getByTestId('cmd-input').waitFor()
  return page
}

async function openPanel(page: Page) {
  await page.getByTestId('runtime-status-summary').click()
  await page.getByTestId('system-details-content').waitFor()
}

/** Records whether keydown events reached the window with their default prevented. */
const recordKeys = (page: Page) =>
  page.evaluate(() => {
    const seen: boolean[] = []
    ;(window as unknown as { __prevented: boolean[] }).__prevented = seen
    window.addEventListener('keydown', (e) => {
      if (e.key.toLowerCase() === 'k') seen.push(e.defaultPrevented)
    })
  })
const prevented = (page: Page) => page.evaluate(() => (window as unknown as { __prevented: boolean[] }).__prevented)

describe('header and footer', () => {
  it('shows only the mark with no plan in flight or halted, and leaves Control+K alone', async () => {
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 200, body: [] })
    const page = await open('#/board')
    await page.getByTestId('app-wordmark').waitFor()
    await expect.poll(async () => (await files.runtime.requests()).some((r) => r.path === '/plans')).toBe(true)
    await page.getByRole('heading', { level: 1 }).waitFor()
    for (const id of ['header-crumb', 'contextual-nav', 'cmdk-chip', 'app-footer', 'command-bar'])
      expect(await page.getByTestId(id).count(), id).toBe(0)
    expect(await page.getByTestId('app-wordmark').getAttribute('aria-label')).toBe('Corvane home')
    await recordKeys(page)
    await page.keyboard.press('Control+k')
    expect(await prevented(page)).toEqual([false])
    await screenshot(page, 'header-no-engagement')
  })

  it('marks the current view, and styles "ship" active under /ship/', async () => {
    const page = await engaged('#/board')
    expect(await page.getByTestId('header-crumb').textContent()).toBe('ep/0002-export-reports-as-csv')
    const links = page.getByTestId('contextual-nav').getByRole('link')
    expect(await links.allTextContents()).toEqual(['room', 'board', 'ship', 'roadmap', 'log', 'preview'])
    const state = (id: string) =>
      page.getByTestId(id).evaluate((el) => [el.getAttribute('aria-current'), getComputedStyle(el).backgroundColor])

    expect(await state('nav-board')).toEqual(['page', navActive])
    expect((await state('nav-room'))[0]).toBeNull()
    expect((await state('nav-room'))[1]).not.toBe(navActive)

    await page.getByTestId('nav-ship').click()
    await expect.poll(() => state('nav-ship')).toEqual(['page', navActive])
    await page.goto(`${files.runtime.origin}/#/ship/checks`)
    await expect.poll(() => state('nav-ship')).toEqual([null, navActive])
    expect((await state('nav-board'))[1]).not.toBe(navActive)
  })

  it.each(['Control+k', 'Meta+k', 'Control+Shift+K'])('%s focuses the command field and prevents the default', async (keys) => {
    const page = await engaged('#/board')
    await page.getByRole('heading', { level: 1 }).click()
    await recordKeys(page)
    await page.keyboard.press(keys)
    expect(await activeTestId(page)).toBe('cmd-input')
    expect(await prevented(page)).toEqual([true])
  })

  it('sends the focus-command event from its chip, which the bar answers', async () => {
    const page = await engaged('#/board')
    await page.evaluate(() => {
      const w = window as unknown as { __asked: number }
      w.__asked = 0
      window.addEventListener('corvane:focus-command', () => (w.__asked += 1))
    })
    const chip = page.getByTestId('cmdk-chip')
    expect([await chip.textContent(), await chip.getAttribute('title')]).toEqual([' Command+K ', 'focus the command bar (⌘K)'])
    await chip.click()
    expect(await activeTestId(page)).toBe('cmd-input')
    expect(await page.evaluate(() => (window as unknown as { __asked: number }).__asked)).toBe(1)
  })

  it('keeps the engagement and a half-typed command through one malformed plans answer', async () => {
    const page = await engaged('#/board')
    await page.getByTestId('cmd-input').fill('build a csv expo')
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 200, body: { not: 'a list' }, times: 1 })
    await page.clock.runFor(5_000)
    await expect.poll(() => page.getByTestId('header-crumb').textContent()).toBe('ep/0002-export-reports-as-csv · last confirmed')
    expect(await page.getByTestId('cmd-input').inputValue()).toBe('build a csv expo')
    await page.clock.runFor(5_000)
    await expect.poll(() => page.getByTestId('header-crumb').textContent()).toBe('ep/0002-export-reports-as-csv')
    expect(await page.getByTestId('cmd-input').inputValue()).toBe('build a csv expo')
  })

  it.each([
    [1280, 800],
    [560, 800],
  ])('screenshots of the header and dock at %ix%i', async (width, height) => {
    const page = await engaged('#/board', { width, height })
    await page.getByTestId('cmd-input').fill('/resume EP-0003 with the smaller budget')
    await screenshot(page, `header-dock-${width}`)
    await openPanel(page)
    await page.getByTestId('resource-cpu').waitFor()
    await page.getByText('Runtime controls').click()
    await page.getByTestId('btn-pause').waitFor()
    await screenshot(page, `system-details-open-${width}`)
  })
})

describe('system details', () => {
  it('polls launch checks, providers and resources only while the panel is open', async () => {
    const page = await engaged()
    await page.clock.runFor(16_000)
    expect(await systemReads()).toEqual({ launch: 0, providers: 0, resources: 0 })

    await openPanel(page)
    await expect.poll(systemReads).toEqual({ launch: 1, providers: 1, resources: 1 })
    await expect.poll(() => page.getByTestId('resource-cpu').count()).toBe(1)
    await page.clock.runFor(15_000)
    await expect.poll(async () => (await systemReads()).providers).toBe(2)
    // Further reads; how many depends on how fast the runtime answers (a tick waits for the
    // previous read). The stand-in's launch checks settle at once, so that poll has stopped.
    await expect.poll(async () => (await systemReads()).resources).toBeGreaterThan(1)

    await page.getByTestId('runtime-status-summary').click()
    await expect.poll(() => page.getByTestId('system-details-content').count()).toBe(0)
    const closed = await systemReads()
    await page.clock.runFor(30_000)
    await expect.poll(async () => (await requestsTo('/status')) > 0).toBe(true)
    expect(await systemReads()).toEqual(closed)
  })

  it('stops the launch poll once the checks settle, and for a failed read until reopened', async () => {
    const settled = {
      warmup: { state: 'ready', model: null, startedAt: null, completedAt: null, durationMs: null, reason: null },
      nodes: { registered: 1, reachable: 0, checkedAt: '2026-03-10T12:00:00Z', entries: [] },
      update: { state: 'up-to-date', current: '1', target: null, checkedAt: null, reason: null },
      codebaseSummary: { state: 'done', checkedAt: null, reason: null },
    }
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/system/launch', status: 200, body: settled })
    const page = await engaged()
    await openPanel(page)
    await expect.poll(() => page.getByTestId('launch-warmup').textContent()).toBe('model ready')
    expect(await page.getByTestId('launch-nodes').textContent()).toBe('0/1 node reachable')
    await page.clock.runFor(10_000)
    expect(await requestsTo('/system/launch')).toBe(1)

    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/system/launch', status: 500, body: { error: 'boom' } })
    await page.getByTestId('runtime-status-summary').click()
    await openPanel(page)
    await expect.poll(() => page.getByTestId('launch-indicator-state').textContent()).toMatch(/^launch checks stale · last confirmed /)
    await page.clock.runFor(10_000)
    expect(await requestsTo('/system/launch')).toBe(2)
  })

  it('keeps the status pill, the controls and a half-typed command through a full refresh cycle', async () => {
    const page = await engaged()
    await openPanel(page)
    await page.getByText('Runtime controls').click()
    await page.getByTestId('btn-pause').waitFor()
    await expect.poll(() => page.getByTestId('status-pill').getAttribute('data-state')).toBe('running')
    const input = page.getByTestId('cmd-input')
    await input.click()
    await page.keyboard.type('/resume EP-0003 wi')
    // Every value the watched elements take from now on.
    await page.evaluate(() => {
      const seen = new Set<string>()
      ;(window as unknown as { __seen: Set<string> }).__seen = seen
      const look = () => {
        const q = (id: string) => document.querySelector(`[data-testid="${id}"]`)
        seen.add(
          JSON.stringify([
            q('status-pill')?.getAttribute('data-state'),
            q('runtime-status-summary')?.textContent,
            q('version')?.textContent,
            (q('btn-pause') as HTMLButtonElement | null)?.disabled,
            (q('btn-shutdown') as HTMLButtonElement | null)?.disabled,
          ]),
        )
      }
      look()
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })
    })
    // The status read of this cycle takes a while, so the refresh is in flight for a visible time.
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/status', delayMs: 800, times: 1 })
    const before = sentCount(page, '/status')
    await page.clock.runFor(5_000)
    // The slow read of this cycle answered and applied.
    await settled(page, '/status', before + 1)
    const seen = await page.evaluate(() => [...(window as unknown as { __seen: Set<string> }).__seen])
    expect(seen).toEqual([JSON.stringify(['running', 'Running · Live updates', 'v0.1.0-stand-in', false, false])])
    expect(await input.inputValue()).toBe('/resume EP-0003 wi')
    expect(await activeTestId(page)).toBe('cmd-input')
  })

  it('traps the focus in the shutdown dialog and shows its error after a failed shutdown', async () => {
    const page = await engaged()
    await openPanel(page)
    await page.getByText('Runtime controls').click()
    const shut = page.getByTestId('btn-shutdown')
    await shut.click()
    const dialog = page.getByTestId('shutdown-runtime-dialog')
    await dialog.waitFor()
    await expect.poll(() => activeTestId(page)).toBe('shutdown-runtime-cancel')
    await page.keyboard.press('Tab')
    expect(await activeTestId(page)).toBe('shutdown-runtime-confirm')
    await page.keyboard.press('Tab')
    expect(await activeTestId(page)).toBe('shutdown-runtime-cancel')
    await page.keyboard.press('Shift+Tab')
    expect(await activeTestId(page)).toBe('shutdown-runtime-confirm')
    await page.keyboard.press('Escape')
    await expect.poll(() => dialog.count()).toBe(0)
    await expect.poll(() => activeTestId(page)).toBe('btn-shutdown')

    await files.runtime.control('/__test/overrides', { method: 'POST', path: '/shutdown', status: 500, body: { error: 'boom' } })
    await shut.click()
    await page.getByTestId('shutdown-runtime-confirm').click()
    await expect
      .poll(async () => (await page.getByTestId('shutdown-runtime-error').textContent())?.trim())
      .toBe('The runtime reported a server error. You can retry or cancel.')
    expect(await dialog.count()).toBe(1)
    expect((await page.getByTestId('control-error').textContent())?.trim()).toBe('The runtime reported a server error.')
    await screenshot(page, 'shutdown-dialog-error')
    await page.getByTestId('shutdown-runtime-cancel').click()
    await expect.poll(() => dialog.count()).toBe(0)
  })
})
