// What is shown stays true: screens follow the crew without the event stream, a good token
// brings every screen back, a hung runtime's failure is named with Retry, and many tabs of one
// runtime share one stream.
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { BrowserContext, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { openContext, remoteHost, startRuntime, type Runtime, browserForFile } from './harness'

const files = browserForFile()

async function onboardedContext(setup?: (context: BrowserContext) => Promise<unknown>): Promise<BrowserContext> {
  const context = await openContext(files.browser)
  await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
  await setup?.(context)
  return context
}

async function openIn(context: BrowserContext, url: string): Promise<Page> {
  const page = await context.newPage()
  await page.goto(url)
  return page
}

const summary = (page: Page) => page.getByTestId('runtime-status-summary').textContent()
const mainText = async (page: Page) => ((await page.locator('main').textContent()) ?? '').replace(/\s+/g, ' ')

interface PlanState {
  phase: string | null
  decisions: { decision_id: string }[]
}
async function planState(runtime: Runtime, id: string, token?: string): Promise<PlanState> {
  const response = await fetch(`${runtime.origin}/plans/${id}`, { headers: token ? { Authorization: `Bearer ${token}` } : {} })
  return (await response.json()) as PlanState
}

/** The plan page, the room (which focuses the plan in flight) and the log. */
async function openScreens(context: BrowserContext, origin: string) {
  return {
    plan: await openIn(context, `${origin}/#/p/EP-0002`),
    room: await openIn(context, `${origin}/#/team`),
    log: await openIn(context, `${origin}/#/log`),
  }
}

/** Steps the crew, then lets 6 s of page time pass: every screen shows the new phase and decision. */
async function expectScreensFollow(runtime: Runtime, screens: Record<'plan' | 'room' | 'log', Page>, token?: string) {
  const before = await planState(runtime, 'EP-0002', token)
  await runtime.control('/__test/crew/step', {})
  const after = await planState(runtime, 'EP-0002', token)
  expect(after.phase).not.toBe(before.phase)
  const decision = after.decisions[after.decisions.length - 1]!.decision_id
  for (const page of Object.values(screens)) await page.clock.runFor(6_000)
  await expect.poll(() => mainText(screens.plan)).toContain(`phase: ${after.phase}`)
  await expect.poll(() => mainText(screens.plan)).toContain(decision)
  await expect.poll(() => mainText(screens.room)).toContain(`· in-flight · ${after.phase}`)
  await expect.poll(() => screens.log.getByTestId('decision-list').textContent()).toContain(decision)
}

describe('screens without the event stream', () => {
  it('follow the crew once the stream has closed after a runtime restart', async () => {
    const runtime = await startRuntime()
    try {
      const screens = await openScreens(await onboardedContext(), runtime.origin)
      for (const page of Object.values(screens)) await expect.poll(() => summary(page)).toMatch(/Live updates/)
      await runtime.restart()
      // The stream failed once: the pages poll for the rest of their life.
      for (const page of Object.values(screens)) {
        await page.clock.runFor(5_000)
        await expect.poll(() => summary(page)).toMatch(/Polling/)
      }
      await expectScreensFollow(runtime, screens)
      expect((await runtime.requests()).filter((r) => r.path === '/events')).toHaveLength(0)
    } finally {
      await runtime.stop()
    }
  })

  it('follow the crew on a token page, which never opens the stream', async () => {
    const token = 'poll-token-1'
    const runtime = await startRuntime({ token })
    try {
      const context = await onboardedContext((c) => c.addInitScript((t) => localStorage.setItem('corvane.token', t), token))
      const screens = await openScreens(context, `http://${remoteHost}:${runtime.port}`)
      for (const page of Object.values(screens)) await expect.poll(() => summary(page)).toMatch(/Polling \(authenticated\)/)
      await expectScreensFollow(runtime, screens, token)
    } finally {
      await runtime.stop()
    }
  })
})

describe('a good token', () => {
  let runtime: Runtime
  let target: string
  const token = 'restore-token-2'
  beforeAll(async () => {
    target = await mkdtemp(join(tmpdir(), 'corvane-live-target-'))
    await writeFile(join(target, 'notes.txt'), 'hello\n')
    runtime = await startRuntime({ token, target })
  })
  afterAll(async () => {
    await runtime?.stop()
    await rm(target, { recursive: true, force: true })
  })

  // Each screen was open, and had failed for want of a token, when the token was given.
  it.each([
    ['#/p/EP-0002', (page: Page) => page.getByTestId('plan-status')],
    ['#/log', (page: Page) => page.getByTestId('decision-list')],
    ['#/ship', (page: Page) => page.getByTestId('ship-runtime-freshness')],
    ['#/settings', (page: Page) => page.getByTestId('setup-check-row').first()],
    ['#/preview', (page: Page) => page.getByTestId('target-file').first()],
  ])('brings %s back with data', async (hash, shown) => {
    const page = await openIn(await onboardedContext(), `http://${remoteHost}:${runtime.port}/${hash}`)
    const dialog = page.getByRole('dialog', { name: 'Connect to the Corvane runtime' })
    await expect.poll(() => dialog.isVisible()).toBe(true)
    await expect.poll(() => mainText(page)).toContain('Authentication is required.')
    await page.locator('#corvane-token').fill(token)
    await page.keyboard.press('Enter')
    await expect.poll(() => dialog.count()).toBe(0)
    await expect.poll(() => shown(page).isVisible()).toBe(true)
    await expect.poll(() => mainText(page)).not.toContain('Authentication is required.')
    await page.context().close()
  })
})

describe('a hung runtime', () => {
  it("names the board's failure with Retry, and keeps it named while further reads wait", async () => {
    const runtime = await startRuntime()
    // Counts the plan list reads the page sends.
    const countReads = (c: BrowserContext) =>
      c.addInitScript(() => {
        const w = window as unknown as { __planReads: number }
        w.__planReads = 0
        const fetchOf = window.fetch
        window.fetch = (input, init) => {
          if (String(input).endsWith('/plans')) w.__planReads++
          return fetchOf(input, init)
        }
      })
    const page = await openIn(await onboardedContext(countReads), `${runtime.origin}/#/board`)
    const notice = page.getByRole('group', { name: 'plans state' })
    try {
      await expect.poll(() => page.getByTestId('board-card').count()).toBeGreaterThan(0)
      // Record every wording the notice takes from here on.
      await page.evaluate(() => {
        const w = window as unknown as { __notices: string[] }
        w.__notices = []
        const group = document.querySelector('[aria-label="plans state"]')!
        new MutationObserver(() => w.__notices.push(group.textContent ?? '')).observe(group, {
          subtree: true,
          childList: true,
          characterData: true,
        })
      })
      runtime.signal('SIGSTOP')
      // A read out when the runtime stopped, or the next refresh's, times out after 10 s.
      await expect.poll(() => notice.textContent()).toMatch(/^stale · plans last confirmed .* · The runtime could not be reached\.Retry$/)
      expect(await notice.getByRole('button', { name: 'Retry' }).isVisible()).toBe(true)
      // The read queued behind the timed-out one goes out at once and hangs in turn, and the
      // refresh after it too; neither turns the notice back into "Refreshing".
      const reads = () => page.evaluate(() => (window as unknown as { __planReads: number }).__planReads)
      const seen = await reads()
      await expect.poll(reads).toBeGreaterThanOrEqual(seen + 2)
      const texts = await page.evaluate(() => (window as unknown as { __notices: string[] }).__notices)
      expect(texts.filter((t) => t.includes('Refreshing'))).toEqual([])
      expect(await notice.textContent()).toMatch(/^stale · plans/)
    } finally {
      runtime.signal('SIGCONT')
      await page.context().close()
      await runtime.stop()
    }
  })
})

describe('many tabs of one runtime', () => {
  it.each([6, 8])('keep %i tabs live on one event stream, and another tab takes it over', async (count) => {
    const runtime = await startRuntime()
    try {
      const context = await onboardedContext()
      const tabs: Page[] = []
      for (let i = 0; i < count; i++) tabs.push(await openIn(context, `${runtime.origin}/#/board`))
      for (const tab of tabs) {
        await expect.poll(() => tab.getByTestId('board-card').count()).toBeGreaterThan(0)
        await expect.poll(() => summary(tab)).toMatch(/Live updates/)
      }
      const streams = async () => (await runtime.requests()).filter((r) => r.path === '/events').length
      expect(await streams()).toBe(1)

      // A new plan: every tab hears of it through the one stream.
      const idea = async (title: string) => {
        await fetch(`${runtime.origin}/blueprint/generate`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ idea: title }),
        })
      }
      const showsPlan = (tab: Page, title: string) => tab.getByTestId('board-view').textContent().then((t) => t?.includes(title))
      await idea('First shared idea')
      for (const tab of tabs) await expect.poll(() => showsPlan(tab, 'First shared idea')).toBe(true)

      // The tab holding the stream goes; one of the others opens the stream in its place.
      await tabs[0]!.close()
      await expect.poll(streams).toBe(2)
      await idea('Second shared idea')
      for (const tab of tabs.slice(1)) await expect.poll(() => showsPlan(tab, 'Second shared idea')).toBe(true)
      await context.close()
    } finally {
      await runtime.stop()
    }
  })
})
