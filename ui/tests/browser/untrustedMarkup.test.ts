// Markup written by agents, on the real screens: a diagram whose labels, links and styles point
// at another origin makes no request there, and a body that costs the Markdown parser many
// seconds leaves the page answering input. The other origin is a second loopback address, and
// every request to it is intercepted, so nothing could leave the machine in any case.
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, describe, expect, it } from 'vitest'
import { openOnboardedPage, screenshot, runtimeAndBrowserForFile } from './harness'

const other = 'http://127.0.0.2:9'

/** 117 KiB of emphasis nested inside itself: under the size bound, and no deeper than a line. */
export const nestedEmphasis = (() => {
  const n = Math.floor((117 * 1024) / 6)
  return '*a '.repeat(n) + 'a* '.repeat(n)
})()

const diagrams: Record<string, string> = {
  'labels.mmd': [
    'graph TD',
    `  A["<img src='${other}/label.png'> pixel"] --> B["<b>bold</b> plain"]`,
    `  B --> C["<span style='background:url(${other}/span.png)'>styled</span>"]`,
    `  C --> D["<a href='${other}/link'>link</a>"]`,
    // The grammar takes no parentheses in styles, so these cannot name an address.
    '  classDef far fill:#f9f,stroke:#333',
    '  class D far',
    '  style A stroke:#e48cf3',
    `  click B "${other}/click"`,
  ].join('\n'),
  'init.mmd': [
    `%%{init: {"themeCSS": ".node rect { fill: url(${other}/theme.svg#p) } .label { background: url(${other}/theme.png) }", "fontFamily": "x; background: url(${other}/font.png)", "themeVariables": {"primaryColor": "url(${other}/var.svg#p)", "fontFamily": "x; background: url(${other}/varfont.png)"}}}%%`,
    'graph TD',
    '  A[themed] --> B[drawing]',
  ].join('\n'),
}

let target: string
// Registered first, so it runs after the runtime has stopped.
afterAll(async () => {
  if (target) await rm(target, { recursive: true, force: true })
})
const files = runtimeAndBrowserForFile(async () => {
  target = await mkdtemp(join(tmpdir(), 'corvane-untrusted-'))
  for (const [name, text] of Object.entries({ ...diagrams, 'emphasis.md': nestedEmphasis, 'notes.md': '# Notes\n\n*kept* short' })) await writeFile(join(target, name), text)
  return { target }
})

/** Every request the page makes to an origin other than the runtime's, each answered here. */
async function watchElsewhere(page: Page): Promise<string[]> {
  const elsewhere: string[] = []
  await page.context().route(
    (url) => url.origin !== files.runtime.origin,
    (route) => {
      elsewhere.push(route.request().url())
      return route.fulfill({ status: 404, body: '' })
    },
  )
  page.on('request', (r) => {
    if (!r.url().startsWith(files.runtime.origin) && !r.url().startsWith('data:') && !elsewhere.includes(r.url())) elsewhere.push(r.url())
  })
  return elsewhere
}

const fileButton = (page: Page, path: string) => page.getByRole('button', { name: path, exact: true })

describe('a diagram pointing at another origin', () => {
  it.each(Object.keys(diagrams))('%s is drawn and makes no request there', async (file) => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/preview')
    const elsewhere = await watchElsewhere(page)
    await fileButton(page, file).click()
    await expect
      .poll(async () => (await page.getByTestId('mermaid-error').count()) ? await page.getByTestId('mermaid-error').textContent() : await page.locator('[data-testid="mermaid-canvas"] svg').count())
      .toBe(1)
    await page.waitForLoadState('networkidle')
    const canvas = page.getByTestId('mermaid-canvas')
    expect(await canvas.textContent()).toMatch(file === 'labels.mmd' ? /bold plain/ : /themed/)
    expect(await canvas.locator('img, image, [src], [role], [tabindex]').count()).toBe(0)
    expect(elsewhere).toEqual([])
    await screenshot(page, `untrusted-${file}`)
    await page.context().close()
  })
})

describe('a body that costs the parser many seconds', () => {
  // The page answers while the body is parsed: a key press is handled before the parse gives
  // up (the renderer's deadline), where before the page stood still until the parse ended.
  async function answersDuringParse(page: Page, open: () => Promise<void>, answer: () => Promise<void>) {
    await page.evaluate(() => {
      const seen = { rendered: false }
      ;(window as never as { seen: typeof seen }).seen = seen
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="markdown-preview"]')) seen.rendered = true
      }).observe(document.body, { subtree: true, childList: true })
    })
    await open()
    await page.getByTestId('markdown-pending').waitFor({ state: 'attached' })
    await answer()
    return page.evaluate(() => (window as never as { seen: { rendered: boolean } }).seen.rendered)
  }

  it('in the target preview: the page answers, then shows the text under the reason', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/preview')
    await fileButton(page, 'emphasis.md').waitFor()
    const renderedFirst = await answersDuringParse(
      page,
      () => fileButton(page, 'emphasis.md').click(),
      async () => {
        await fileButton(page, 'labels.mmd').focus()
        await page.keyboard.press('Enter')
        await expect.poll(() => page.getByTestId('viewer-path').textContent()).toBe('labels.mmd')
      },
    )
    expect(renderedFirst).toBe(false)
    await fileButton(page, 'emphasis.md').click()
    const reason = page.getByTestId('markdown-plain-reason')
    await expect.poll(() => reason.textContent()).toMatch(/took longer than \d+ s to render as Markdown/)
    expect(await page.getByTestId('markdown-preview').locator('pre').textContent()).toBe(nestedEmphasis)
    await page.context().close()
  })

  it('in the decision dialog: Escape closes it while the body is parsed', async () => {
    const row = { decision_id: 'D-0001', plan_id: 'EP-0001', phase: 'build', decided_at: '2026-03-10T09:05:07Z', deciding_role: 'BA' }
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/decisions', status: 200, body: [row] })
    await files.runtime.control('/__test/overrides', {
      method: 'GET',
      path: '/decisions/D-0001',
      status: 200,
      body: { ...row, body: nestedEmphasis, runtime_version: '0.1.0-stand-in' },
    })
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/log')
    const link = page.getByRole('button', { name: 'D-0001' })
    const renderedFirst = await answersDuringParse(
      page,
      () => link.click(),
      async () => {
        await page.keyboard.press('Escape')
        await expect.poll(() => page.getByTestId('decision-modal').count()).toBe(0)
      },
    )
    expect(renderedFirst).toBe(false)
    await link.click()
    await expect
      .poll(() => page.getByTestId('markdown-plain-reason').textContent())
      .toMatch(/took longer than \d+ s to render as Markdown/)
    await screenshot(page, 'decision-dialog-slow-body')
    await page.context().close()
  })
})

describe('a parsing worker that fails to load', () => {
  /** Answers the page's loads of the worker script with a failure while `failing` says so. */
  async function failWorkerLoads(page: Page, failing: () => boolean) {
    const loads: string[] = []
    await page.route(
      (url) => /\/markdown\.worker[^/]*\.js$/.test(url.pathname),
      (route) => {
        // Asked once per load: a countdown answers differently on a second call.
        const fail = failing()
        loads.push(fail ? 'failed' : 'loaded')
        return fail ? route.abort() : route.fallback()
      },
    )
    return loads
  }
  const rendered = (page: Page) => page.getByTestId('markdown-preview').locator('h1').textContent()

  it('failed once: it is loaded again and renders the body', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/preview')
    let failures = 1
    const loads = await failWorkerLoads(page, () => failures-- > 0)
    await fileButton(page, 'notes.md').click()
    await expect.poll(() => rendered(page)).toBe('Notes')
    // The preview opens its first file (the slow emphasis body) on its own; a parse that runs
    // past its deadline ends that worker, so more than one later load may be seen.
    expect(loads[0]).toBe('failed')
    expect(loads.length).toBeGreaterThan(1)
    expect(loads.slice(1).every((load) => load === 'loaded')).toBe(true)
    await page.context().close()
  })

  it('failing for good: the body is shown as text, and as Markdown once a worker loads again', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/preview')
    let failing = true
    const loads = await failWorkerLoads(page, () => failing)
    await fileButton(page, 'notes.md').click()
    await expect.poll(() => page.getByTestId('markdown-plain-reason').textContent()).toBe(
      'The Markdown renderer could not be loaded, so this text is shown as plain text.',
    )
    expect(loads.every((l) => l === 'failed')).toBe(true)
    failing = false
    await page.clock.runFor(30_000)
    await fileButton(page, 'labels.mmd').click()
    await expect.poll(() => page.getByTestId('viewer-path').textContent()).toBe('labels.mmd')
    await fileButton(page, 'notes.md').click()
    await expect.poll(() => rendered(page)).toBe('Notes')
    await page.context().close()
  })
})
