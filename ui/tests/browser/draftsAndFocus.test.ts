// Text typed into a field that an engagement change removes comes back with the field, and an
// approve that removes or disables the focused control leaves the focus on the screen. Against
// the stand-in's seeded plans: EP-0002 in flight, EP-0003 halted.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { openOnboardedPage, runtimeAndBrowserForFile, startRuntime } from './harness'

const files = runtimeAndBrowserForFile({ reseed: true })

const count = async (path: string) => (await files.runtime.requests()).filter((r) => r.path === path).length

/** Every plan finished (engaged again: the overrides go), seen at the next 5 s refresh. */
async function setEngaged(page: Page, engaged: boolean) {
  if (engaged) await files.runtime.control('/__test/overrides', undefined, 'DELETE')
  else {
    const plans = (await (await fetch(`${files.runtime.origin}/plans`)).json()) as { status: string }[]
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 200, body: plans.map((p) => ({ ...p, status: 'done' })) })
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/halts', status: 200, body: [] })
  }
  const before = await count('/plans')
  await page.clock.runFor(5_000)
  await expect.poll(() => count('/plans'), { message: 'the 5 s refresh re-read the plans' }).toBeGreaterThan(before)
}

const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement
    return !el || el === document.body ? 'body' : (el.getAttribute('data-testid') ?? el.tagName.toLowerCase())
  })

describe('drafts', () => {
  it('keeps a half-typed command while the dock is gone', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/board')
    const field = page.getByTestId('cmd-input')
    await field.fill('/resume EP-00')
    await setEngaged(page, false)
    await expect.poll(() => page.getByTestId('app-footer').count(), { message: 'the dock went' }).toBe(0)
    await setEngaged(page, true)
    await expect.poll(() => field.count(), { message: 'the dock came back' }).toBe(1)
    expect(await field.inputValue()).toBe('/resume EP-00')
    await page.context().close()
  })

  it('keeps a half-typed idea and name on the launcher through an engagement', async () => {
    await setEngagedBeforeOpening()
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/')
    const idea = page.getByTestId('launch-idea')
    await idea.fill('a bird feeder that counts')
    const name = page.getByTestId('launch-name')
    await name.fill('Ros')
    await setEngaged(page, true)
    await expect.poll(() => page.getByTestId('launch-entry-shell').count(), { message: 'the engagement home took over' }).toBe(0)
    await setEngaged(page, false)
    await expect.poll(() => idea.count(), { message: 'the launcher came back' }).toBe(1)
    expect(await idea.inputValue()).toBe('a bird feeder that counts')
    expect(await name.inputValue()).toBe('Ros')
    await page.context().close()
  })

  async function setEngagedBeforeOpening() {
    const plans = (await (await fetch(`${files.runtime.origin}/plans`)).json()) as { status: string }[]
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/plans', status: 200, body: plans.map((p) => ({ ...p, status: 'done' })) })
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/halts', status: 200, body: [] })
  }
})

describe('focus after an approve', () => {
  // Its own runtime for each: the approve ends the seeded halt for good.
  it.each([
    ['the plan page', '#/p/EP-0003', 'halt-resume', 'resume-direction'],
    ['the room', '#/team', 'team-resume', 'team-halt-input'],
  ])('on %s, by Enter and by the button, lands on the screen', async (_where, hash, buttonId, inputId) => {
    for (const how of ['Enter', 'button'] as const) {
      const own = await startRuntime()
      try {
        const page = await openOnboardedPage(files.browser, own.origin, hash)
        if (hash === '#/team') {
          await expect.poll(() => page.getByTestId('team-plan-select').count()).toBe(1)
          await page.getByLabel('Focus plan').selectOption('EP-0003')
        }
        const input = page.getByTestId(inputId)
        await expect.poll(() => page.getByTestId(buttonId).isEnabled(), { message: 'the approve is ready' }).toBe(true)
        if (how === 'Enter') {
          await input.fill('go ahead')
          await input.press('Enter')
        } else await page.getByTestId(buttonId).click()
        await expect.poll(() => input.count(), { message: 'the halt card left' }).toBe(0)
        await expect.poll(() => focused(page)).not.toBe('body')
        const where = await focused(page)
        expect(['h1', 'plan-heading', 'team-heading']).toContain(where)
        await page.context().close()
      } finally {
        await own.stop()
      }
    }
  })
})
