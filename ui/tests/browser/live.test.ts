import type { Page } from 'playwright-core'
import { beforeEach, describe, expect, it } from 'vitest'
import { announcements, openContext, recordAnnouncements, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile()
beforeEach(async () => {
  await files.runtime.control('/__test/reset', {})
})

async function open(): Promise<Page> {
  const context = await openContext(files.browser)
  await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
  await recordAnnouncements(context)
  const page = await context.newPage()
  await page.goto(`${files.runtime.origin}/#/board`)
  return page
}
const count = async (path: string) => (await files.runtime.requests()).filter((r) => r.path === path).length

describe('live updates', () => {
  it('opens one stream after the first refresh and never reopens it after the stand-in drops it', async () => {
    const page = await open()
    await expect.poll(() => announcements(page)).toEqual(['Live updates are open.'])
    expect(await count('/events')).toBe(1)
    expect(await count('/status')).toBeGreaterThanOrEqual(1)

    await files.runtime.control('/__test/events/drop', {})
    const before = await count('/status')
    // Three refresh periods: the loop keeps polling, the browser never reconnects the stream.
    for (let i = 0; i < 3; i++) await page.clock.runFor(5_000)
    await expect.poll(() => count('/status')).toBeGreaterThanOrEqual(before + 3)
    expect(await count('/events')).toBe(1)
    expect(await announcements(page)).toEqual(['Live updates are open.'])
    await page.context().close()
  })

  it('returns to live after one failed status read while the stream stays open', async () => {
    const page = await open()
    await expect.poll(() => announcements(page)).toEqual(['Live updates are open.'])
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/status', status: 500, body: { error: 'boom' }, times: 1 })
    await page.clock.runFor(5_000)
    await expect.poll(() => announcements(page)).toContain('Runtime connection lost. Confirmed data may be stale.')
    await page.clock.runFor(5_000)
    await expect
      .poll(() => announcements(page))
      .toEqual([
        'Live updates are open.',
        'Runtime connection lost. Confirmed data may be stale.',
        'Runtime connection restored. Live updates are open.',
      ])
    expect(await count('/events')).toBe(1)
    await page.context().close()
  })

  it('refetches on a named event', async () => {
    const page = await open()
    await expect.poll(() => announcements(page)).toEqual(['Live updates are open.'])
    await files.runtime.control('/__test/requests', undefined, 'DELETE')
    await files.runtime.control('/__test/events', { event: 'plan.halted', data: {} })
    // An asset the page loads late (its icon) may arrive after the log was cleared.
    const readPaths = async () =>
      [...new Set((await files.runtime.requests()).map((r) => r.path).filter((p) => !p.startsWith('/assets/')))].sort()
    await expect.poll(readPaths).toEqual(['/halts', '/plans', '/status'])
    await page.context().close()
  })

  it('announces a runtime down at load, then restored on polling', async () => {
    await files.runtime.control('/__test/overrides', { path: '/status', status: 503, body: { error: 'down' } })
    await files.runtime.control('/__test/events/refuse', { refuse: true })
    const page = await open()
    await expect.poll(() => announcements(page)).toEqual(['Runtime could not be reached.'])
    // The stream opens only after the first refresh has settled: lifting the refusal before its
    // request arrives would let it open and skip the polling state.
    await expect.poll(() => count('/events')).toBe(1)
    await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    await files.runtime.control('/__test/events/refuse', { refuse: false })
    await page.clock.runFor(5_000)
    await expect
      .poll(() => announcements(page))
      .toEqual(['Runtime could not be reached.', 'Runtime connection restored. Polling for updates.'])
    await page.clock.runFor(5_000)
    expect(await count('/events')).toBeLessThanOrEqual(1)
    await page.context().close()
  })
})
