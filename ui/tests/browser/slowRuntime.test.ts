// The interface against a runtime that is slow, hung or cuts its answers short: reads still
// land, a hung runtime stops looking healthy, and nothing the user is using is taken away.
import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import {
  launchBrowser,
  openContext,
  openOnboardedPage,
  remoteHost,
  screenshot,
  startRuntime,
  type Runtime,
} from './harness'

let browser: Browser
const runtimes: Runtime[] = []
beforeAll(async () => {
  browser = await launchBrowser()
})
afterAll(async () => {
  await browser?.close()
  await Promise.all(runtimes.map((r) => r.stop()))
})
async function ownRuntime(options: Parameters<typeof startRuntime>[0] = {}) {
  const runtime = await startRuntime(options)
  runtimes.push(runtime)
  return runtime
}

const count = async (runtime: Runtime, path: string) => (await runtime.requests()).filter((r) => r.path === path).length

describe('a slow runtime', () => {
  it('shows the board within 10 s with plans read in 3.5 s while the crew moves', async () => {
    const runtime = await ownRuntime({ speed: 1 })
    await runtime.control('/__test/overrides', { method: 'GET', path: '/plans', delayMs: 3_500 })
    const page = await openOnboardedPage(browser, runtime.origin, '#/board')
    const opened = Date.now()
    await expect.poll(() => page.getByTestId('board-columns').count(), { timeout: 10_000 }).toBe(1)
    const shownAfter = Date.now() - opened
    // One plans read out at a time: the crew's events and the refresh wait their turn.
    const reads = await count(runtime, '/plans')
    expect(reads).toBeLessThanOrEqual(Math.ceil(shownAfter / 3_500) + 1)
    await screenshot(page, 'slow-runtime-board')
    await page.context().close()
  })

  it('keeps "approve" enabled and focused over three refreshes with halts read in 1.5 s', async () => {
    const runtime = await ownRuntime()
    await runtime.control('/__test/overrides', { method: 'GET', path: '/halts', delayMs: 1_500 })
    for (const [hash, button] of [
      ['#/team', 'team-resume'],
      ['#/p/EP-0003', 'halt-resume'],
    ] as const) {
      const page = await openOnboardedPage(browser, runtime.origin, hash)
      if (hash === '#/team') {
        await expect.poll(() => page.getByTestId('team-plan-select').count()).toBe(1)
        await page.getByLabel('Focus plan').selectOption('EP-0003')
      }
      const approve = page.getByTestId(button)
      await expect.poll(() => approve.isEnabled()).toBe(true)
      await approve.focus()
      // Every state the button takes from here on, checked at each change of the page.
      await page.evaluate((id) => {
        const seen = new Set<string>()
        ;(window as unknown as { __seen: Set<string> }).__seen = seen
        const look = () => {
          const b = document.querySelector<HTMLButtonElement>(`[data-testid="${id}"]`)
          seen.add(JSON.stringify([document.activeElement?.getAttribute('data-testid') ?? null, b?.disabled ?? null]))
        }
        look()
        new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })
      }, button)
      const before = await count(runtime, '/halts')
      for (let cycle = 0; cycle < 3; cycle++) {
        await page.clock.runFor(5_000)
        await page.waitForTimeout(1_800)
      }
      expect(await count(runtime, '/halts')).toBeGreaterThanOrEqual(before + 3)
      const seen = await page.evaluate(() => [...(window as unknown as { __seen: Set<string> }).__seen])
      expect(seen).toEqual([JSON.stringify([button, false])])
      await page.context().close()
    }
  })
})

describe('the room with slow reads', () => {
  it('sends its plans, halts and focused plan reads together', async () => {
    const runtime = await ownRuntime()
    for (const path of ['/plans', '/halts', '/plans/EP-0002'])
      await runtime.control('/__test/overrides', { method: 'GET', path, delayMs: 1_500 })
    const page = await openOnboardedPage(browser, runtime.origin, '#/board')
    await expect.poll(() => page.getByTestId('board-columns').count(), { timeout: 20_000 }).toBe(1)
    // Right after a refresh has settled, so no read of the room's keys is out when it opens.
    await page.clock.runFor(5_000)
    await page.waitForTimeout(2_000)
    await runtime.control('/__test/requests', undefined, 'DELETE')
    await page.evaluate(() => (location.hash = '#/team'))
    await expect.poll(() => page.getByTestId('team-pipeline').count(), { timeout: 20_000 }).toBe(1)
    const log = (await runtime.control('/__test/requests')) as { path: string; at: string }[]
    const startOf = (path: string) => Date.parse(log.find((r) => r.path === path)!.at)
    // Each read went out before the 1.5 s answer of any other could have come back.
    const starts = ['/plans', '/halts', '/plans/EP-0002'].map(startOf)
    expect(Math.max(...starts) - Math.min(...starts)).toBeLessThan(1_000)
    await page.context().close()
  })
})

describe('a runtime that cuts an answer short', () => {
  it('keeps the last plans, shown as stale, when a plans body breaks off', async () => {
    const runtime = await ownRuntime()
    const page = await openOnboardedPage(browser, runtime.origin, '#/board')
    await expect.poll(() => page.getByTestId('board-columns').count()).toBe(1)
    await expect.poll(() => page.getByTestId('header-crumb').textContent()).toMatch(/^ep\//)
    const plans = await (await fetch(`${runtime.origin}/plans`)).text()
    await runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 200, rawBody: plans, cutBody: true })
    await runtime.control('/__test/events', { event: 'plan.generated' })
    const notice = page.getByRole('group', { name: 'plans state' })
    await expect.poll(() => notice.textContent()).toMatch(/stale · plans last confirmed .* · The runtime could not be reached\./)
    expect(await page.getByTestId('header-crumb').textContent()).toMatch(/^ep\/.* · last confirmed$/)
    await screenshot(page, 'slow-runtime-cut-body')

    await runtime.control('/__test/overrides', undefined, 'DELETE')
    await runtime.control('/__test/events', { event: 'plan.generated' })
    await expect.poll(() => page.getByTestId('board-columns').count()).toBe(1)
    await page.context().close()
  })
})

describe('a hung runtime', () => {
  it('stops saying live within 20 s, and a Pause sent to it fails', async () => {
    const runtime = await ownRuntime()
    const page = await openOnboardedPage(browser, runtime.origin, '#/team')
    const summary = page.getByTestId('runtime-status-summary')
    await expect.poll(() => summary.textContent()).toBe('Running · Live updates')
    await summary.click()
    await page.getByText('Runtime controls').click()
    const pause = page.getByTestId('btn-pause')
    await expect.poll(() => pause.isEnabled()).toBe(true)
    try {
      runtime.signal('SIGSTOP')
      const stopped = Date.now()
      await pause.click()
      await expect.poll(() => summary.textContent(), { timeout: 20_000 }).not.toMatch(/Live updates/)
      expect(Date.now() - stopped).toBeLessThan(20_000)
      await expect
        .poll(() => page.getByTestId('control-error').textContent(), { timeout: 25_000 })
        .toBe('The runtime could not be reached.')
      expect(await page.getByTestId('status-pill').getAttribute('data-state')).toBe('running · stale')
      await screenshot(page, 'slow-runtime-hung')
    } finally {
      runtime.signal('SIGCONT')
    }
    await expect.poll(() => summary.textContent(), { timeout: 30_000 }).toMatch(/^Paused · |^Running · /)
    await page.context().close()
  })
})

describe('the token dialog against a slow runtime', () => {
  it('stays open through a wrong and a right token, then hands the focus to the heading', async () => {
    const secret = 'slow-secret-7'
    const runtime = await ownRuntime({ token: secret })
    await runtime.control('/__test/overrides', { method: 'GET', path: '/status', delayMs: 2_500 })
    const context = await openContext(browser)
    await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
    const page = await context.newPage()
    await page.goto(`http://${remoteHost}:${runtime.port}/#/board`)
    const dialog = page.getByRole('dialog', { name: 'Connect to the Corvane runtime' })
    await expect.poll(() => dialog.isVisible()).toBe(true)
    // How often the dialog left the page, and where the focus was while it was busy.
    await page.evaluate(() => {
      const w = window as unknown as { __closed: number; __busyFocus: Set<string> }
      w.__closed = 0
      w.__busyFocus = new Set()
      let open = true
      new MutationObserver(() => {
        const now = document.querySelector('[aria-labelledby="token-dialog-heading"]') !== null
        if (open && !now) w.__closed += 1
        open = now
        if (document.querySelector('#corvane-token[readonly]')) w.__busyFocus.add(document.activeElement?.id ?? '')
      }).observe(document.body, { subtree: true, childList: true, attributes: true })
    })
    const observed = () =>
      page.evaluate(() => {
        const w = window as unknown as { __closed: number; __busyFocus: Set<string> }
        return { closed: w.__closed, busyFocus: [...w.__busyFocus] }
      })

    await page.locator('#corvane-token').fill('wrong-token')
    await page.keyboard.press('Enter')
    await expect
      .poll(() => page.locator('#token-dialog-error').textContent(), { timeout: 10_000 })
      .toBe("That token wasn't accepted. Check it and try again.")
    expect(await observed()).toMatchObject({ closed: 0 })
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('corvane-token')

    await page.keyboard.type(secret)
    const submitted = Date.now()
    await page.keyboard.press('Enter')
    await expect.poll(() => page.locator('#corvane-token[readonly]').count()).toBe(1)
    await expect.poll(() => dialog.count(), { timeout: 10_000 }).toBe(0)
    expect(Date.now() - submitted).toBeLessThan(10_000)
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).toBe('H1')
    expect(await observed()).toEqual({ closed: 1, busyFocus: ['corvane-token'] })
    await expect.poll(() => page.getByTestId('board-columns').count()).toBe(1)
    await page.context().close()
  })
})
