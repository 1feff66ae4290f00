// The interface against a runtime that is slow, hung or cuts its answers short: reads still
// land, a hung runtime stops looking healthy, and nothing the user is using is taken away.
import { afterAll, describe, expect, it } from 'vitest'
import { holdRequests, openContext, openOnboardedPage, remoteHost, screenshot, sentCount, settled, startRuntime, type Runtime, browserForFile } from './harness'

const files = browserForFile()
const runtimes: Runtime[] = []
afterAll(async () => {
  await Promise.all(runtimes.map((r) => r.stop()))
})
async function ownRuntime(options: Parameters<typeof startRuntime>[0] = {}) {
  const runtime = await startRuntime(options)
  runtimes.push(runtime)
  return runtime
}

const count = async (runtime: Runtime, path: string) => (await runtime.requests()).filter((r) => r.path === path).length

describe('a slow runtime', () => {
  it('shows the board with plans read in 3.5 s while the crew moves', async () => {
    const runtime = await ownRuntime({ speed: 1 })
    await runtime.control('/__test/overrides', { method: 'GET', path: '/plans', delayMs: 3_500 })
    const page = await openOnboardedPage(files.browser, runtime.origin, '#/board')
    const opened = Date.now()
    await expect.poll(() => page.getByTestId('board-columns').count()).toBe(1)
    const shownAfter = Date.now() - opened
    // A figure, not a bound: how long the first plans took on this machine now.
    console.log(`board shown ${shownAfter} ms after the page opened, plans read in 3.5 s`)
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
      const page = await openOnboardedPage(files.browser, runtime.origin, hash)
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
        const sent = sentCount(page, '/halts')
        await page.clock.runFor(5_000)
        // This cycle's slow halts read answered and applied.
        await settled(page, '/halts', sent + 1)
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
    const page = await openOnboardedPage(files.browser, runtime.origin, '#/board')
    await expect.poll(() => page.getByTestId('board-columns').count()).toBe(1)
    // Right after a refresh has settled, so no read of the room's keys is out when it opens.
    const sent = sentCount(page, '/plans')
    await page.clock.runFor(5_000)
    await settled(page, undefined)
    await settled(page, '/plans', sent + 1)
    const times: Record<string, { sent: number; answered: number }> = {}
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname
      if (!times[path]) times[path] = { sent: Date.now(), answered: Infinity }
    })
    page.on('requestfinished', (r) => {
      const read = times[new URL(r.url()).pathname]
      if (read && read.answered === Infinity) read.answered = Date.now()
    })
    await page.evaluate(() => (location.hash = '#/team'))
    await expect.poll(() => page.getByTestId('team-pipeline').count()).toBe(1)
    // Each read went out before the slow answer of any other had come back.
    const reads = ['/plans', '/halts', '/plans/EP-0002'].map((path) => times[path]!)
    expect(Math.max(...reads.map((r) => r.sent))).toBeLessThan(Math.min(...reads.map((r) => r.answered)))
    await page.context().close()
  })
})

describe('a runtime that cuts an answer short', () => {
  it('keeps the last plans, shown as stale, when a plans body breaks off', async () => {
    const runtime = await ownRuntime()
    const page = await openOnboardedPage(files.browser, runtime.origin, '#/board')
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
  it('stops saying live, and a Pause sent to it fails', async () => {
    const runtime = await ownRuntime()
    const page = await openOnboardedPage(files.browser, runtime.origin, '#/team')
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
      await expect.poll(() => summary.textContent()).not.toMatch(/Live updates/)
      // The read time-outs make this about 15 s; a figure here, a loaded machine takes longer.
      console.log(`hung runtime: "Live updates" gone after ${Date.now() - stopped} ms`)
      await expect
        .poll(() => page.getByTestId('control-error').textContent())
        .toBe('The runtime could not be reached.')
      expect(await page.getByTestId('status-pill').getAttribute('data-state')).toBe('running · stale')
      await screenshot(page, 'slow-runtime-hung')
    } finally {
      runtime.signal('SIGCONT')
    }
    await expect.poll(() => summary.textContent()).toMatch(/^Paused · |^Running · /)
    await page.context().close()
  })
})

describe('the token dialog against a slow runtime', () => {
  it('stays open through a wrong and a right token, then hands the focus to the heading', async () => {
    const secret = 'slow-secret-7'
    const runtime = await ownRuntime({ token: secret })
    await runtime.control('/__test/overrides', { method: 'GET', path: '/status', delayMs: 2_500 })
    const context = await openContext(files.browser)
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
      .poll(() => page.locator('#token-dialog-error').textContent())
      .toBe("That token wasn't accepted. Check it and try again.")
    expect(await observed()).toMatchObject({ closed: 0 })
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('corvane-token')

    await page.keyboard.type(secret)
    const held = await holdRequests(page, '/status')
    await page.keyboard.press('Enter')
    await expect.poll(() => page.locator('#corvane-token[readonly]').count()).toBe(1)
    await held.release()
    await expect.poll(() => dialog.count()).toBe(0)
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).toBe('H1')
    expect(await observed()).toEqual({ closed: 1, busyFocus: ['corvane-token'] })
    await expect.poll(() => page.getByTestId('board-columns').count()).toBe(1)
    await page.context().close()
  })
})
