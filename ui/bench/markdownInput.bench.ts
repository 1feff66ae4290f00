// @vitest-environment node
// Prints how long the page takes to answer input while it shows a body that costs the Markdown
// parser many seconds (117 KiB of emphasis nested inside itself), beside a benign body of the
// same size, in the decision dialog and the target preview of the built interface. Each key
// press waits until the page has handled it, so its time is how long the page stood still.
// Figures only: run `npm run bench -w ui` after building ui and the stand-in runtime.
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { it } from 'vitest'
import { launchBrowser, pinnedLocale, startRuntime } from '../tests/browser/harness'

const size = 117 * 1024
const bodies: [string, string][] = [
  ['117 KiB nested emphasis', (() => {
    const n = Math.floor(size / 6)
    return '*a '.repeat(n) + 'a* '.repeat(n)
  })()],
  ['117 KiB benign prose', 'A line of plain prose with *some* emphasis and `code`.\n\n'.repeat(Math.ceil(size / 56)).slice(0, size)],
]

/** Presses a key every 50 ms until the body is shown; the longest press and the time to shown. */
async function pressUntilShown(page: Page, open: () => Promise<void>) {
  const t0 = performance.now()
  await open()
  let longest = 0
  while ((await page.getByTestId('markdown-preview').count()) === 0 && performance.now() - t0 < 60_000) {
    const t = performance.now()
    await page.keyboard.press('Shift')
    longest = Math.max(longest, performance.now() - t)
    await new Promise((done) => setTimeout(done, 50))
  }
  const kind = (await page.getByTestId('markdown-plain-reason').count()) ? 'text' : 'Markdown'
  return { longest, shown: performance.now() - t0, kind }
}

it('input while rendering', async () => {
  const target = await mkdtemp(join(tmpdir(), 'corvane-bench-input-'))
  const [runtime, browser] = await Promise.all([startRuntime({ target }), launchBrowser()])
  const rows = ['surface | body | shown as | shown after s | longest key press ms']
  try {
    for (const [name, body] of bodies) {
      await writeFile(join(target, 'a.txt'), 'first file')
      await writeFile(join(target, 'z-body.md'), body)
      const row = { decision_id: 'D-0001', plan_id: 'EP-0001', phase: 'build', decided_at: '2026-03-10T09:05:07Z', deciding_role: 'BA' }
      await runtime.control('/__test/reset', {})
      await runtime.control('/__test/overrides', { method: 'GET', path: '/decisions', status: 200, body: [row] })
      await runtime.control('/__test/overrides', { method: 'GET', path: '/decisions/D-0001', status: 200, body: { ...row, body, runtime_version: '0.1.0' } })
      for (const surface of ['dialog', 'preview'] as const) {
        // No pinned clock here: the figures are the page's own time.
        const context = await browser.newContext({ locale: pinnedLocale })
        await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
        const page = await context.newPage()
        await page.goto(`${runtime.origin}/#/${surface === 'dialog' ? 'log' : 'preview'}`)
        // The preview selects a.txt by itself on entry; the body is the file chosen next.
        const opener =
          surface === 'dialog' ? page.getByRole('button', { name: 'D-0001' }) : page.getByRole('button', { name: 'z-body.md', exact: true })
        await opener.waitFor()
        await page.waitForLoadState('networkidle')
        const r = await pressUntilShown(page, () => opener.click())
        rows.push(`${surface} | ${name} | ${r.kind} | ${(r.shown / 1000).toFixed(1)} | ${r.longest.toFixed(0)}`)
        await context.close()
      }
    }
    console.log(rows.join('\n'))
  } finally {
    await browser.close()
    await runtime.stop()
    await rm(target, { recursive: true, force: true })
  }
}, 600_000)
