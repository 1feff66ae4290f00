// Tabs of one runtime share one event stream. No tab holds the others' updates hostage: a holder
// that stops running script is noticed and the others poll until it is heard again, and every
// stream that opens (at start, or in a new holder) catches up on what it missed.
import type { BrowserContext, Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { holdRequests, liveUpdatesOpen, openContext, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile({ reseed: true })

async function onboardedContext(): Promise<BrowserContext> {
  const context = await openContext(files.browser)
  await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
  // Every wording the status summary takes, from the moment the test asks for them.
  await context.addInitScript(() => {
    const w = window as unknown as { __summaries: string[] }
    w.__summaries = []
    new MutationObserver(() => {
      const text = document.querySelector('[data-testid="runtime-status-summary"]')?.textContent ?? ''
      if (text && w.__summaries.at(-1) !== text) w.__summaries.push(text)
    }).observe(document, { subtree: true, childList: true, characterData: true })
  })
  return context
}

async function openLog(context: BrowserContext): Promise<Page> {
  const page = await context.newPage()
  await page.goto(`${files.runtime.origin}/#/log`)
  await liveUpdatesOpen(page)
  return page
}

const summary = (page: Page) => page.getByTestId('runtime-status-summary').textContent()
const summaries = (page: Page) => page.evaluate(() => (window as unknown as { __summaries: string[] }).__summaries)
const forgetSummaries = (page: Page) => page.evaluate(() => void ((window as unknown as { __summaries: string[] }).__summaries = []))
const logShows = (page: Page, id: string) => page.getByTestId('decision-list').textContent().then((t) => t?.includes(id) ?? false)
const streams = async () => (await files.runtime.requests()).filter((r) => r.path === '/events').length

async function newestDecision(): Promise<string | undefined> {
  const list = (await files.runtime.control('/decisions?limit=200')) as { decision_id: string }[]
  return list[0]?.decision_id
}

/** Steps the crew until it has made a new decision; its id. */
async function nextDecision(): Promise<string> {
  const before = await newestDecision()
  for (;;) {
    await files.runtime.control('/__test/crew/step', {})
    const now = await newestDecision()
    if (now !== undefined && now !== before) return now
  }
}

/** Waits until every tab's log shows the decision; how long that took. */
async function shownInAll(tabs: Page[], id: string): Promise<number> {
  const started = Date.now()
  for (const tab of tabs) await expect.poll(() => logShows(tab, id)).toBe(true)
  return Date.now() - started
}

describe('a holder that stops running script', () => {
  it.each([2, 6, 12])('with %i tabs: the others poll, show each decision, and come back to its stream', async (count) => {
    const context = await onboardedContext()
    try {
      const holder = await openLog(context)
      const others: Page[] = []
      for (let i = 1; i < count; i++) others.push(await openLog(context))
      expect(await streams()).toBe(1)

      // Paused in the debugger at its next script: its heartbeat, due within seconds.
      const debug = await context.newCDPSession(holder)
      await debug.send('Debugger.enable')
      const paused = new Promise((done) => debug.once('Debugger.paused', done))
      await Promise.all(others.map(forgetSummaries))
      await debug.send('Debugger.pause')
      await paused

      const times: number[] = []
      for (let step = 0; step < 2; step++) {
        const id = await nextDecision()
        times.push(await shownInAll(others, id))
        for (const tab of others) expect(await summary(tab)).toMatch(/Polling/)
      }
      // Once a tab has noticed the silence, it says it is live no more while nothing comes through.
      for (const tab of others) {
        const said = await summaries(tab)
        const noticed = said.findIndex((t) => !/Live updates/.test(t))
        expect(noticed).toBeGreaterThanOrEqual(0)
        expect(said.slice(noticed).filter((t) => /Live updates/.test(t))).toEqual([])
      }
      console.log(`${count} tabs, holder paused: decisions shown in every other tab after ${times.map((t) => `${(t / 1000).toFixed(1)} s`).join(', ')}`)

      await debug.send('Debugger.resume')
      for (const tab of others) await liveUpdatesOpen(tab)
      const id = await nextDecision()
      await shownInAll([holder, ...others], id)
      expect(await streams()).toBe(1)
    } finally {
      await context.close()
    }
  })
})

describe('a stream that opens catches up', () => {
  it('on a new holder: the step sent while none held the stream reaches every tab', async () => {
    const context = await onboardedContext()
    try {
      const holder = await openLog(context)
      const others = [await openLog(context), await openLog(context)]
      // The next holder's stream reaches the runtime only after the step.
      const held = await Promise.all(others.map((tab) => holdRequests(tab, '/events')))
      await holder.close()
      const id = await nextDecision()
      for (const hold of held) await hold.release()
      // The crew stays idle: no later event would bring the decision.
      await shownInAll(others, id)
      expect(await streams()).toBe(2)
    } finally {
      await context.close()
    }
  })

  it('at start: the step sent between the first refresh and the stream opening is shown', async () => {
    const context = await onboardedContext()
    try {
      const page = await context.newPage()
      const held = await holdRequests(page, '/events')
      await page.goto(`${files.runtime.origin}/#/log`)
      await expect.poll(() => page.getByTestId('decision-list').isVisible()).toBe(true)
      const id = await nextDecision()
      await held.release()
      await liveUpdatesOpen(page)
      await expect.poll(() => logShows(page, id)).toBe(true)
    } finally {
      await context.close()
    }
  })
})
