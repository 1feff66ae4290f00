import type { Page } from 'playwright-core'
import { afterEach, describe, expect, it } from 'vitest'
import { fixtureDist, holdRequests, openOnboardedPage, screenshot, type PageOptions, runtimeAndBrowserForFile } from './harness'

const files = runtimeAndBrowserForFile({ dist: fixtureDist('decisions') })
afterEach(async () => {
  await files.runtime.control('/__test/reset', {})
})

const active = (page: Page) => page.evaluate(() => document.activeElement?.id ?? document.activeElement?.tagName ?? '')
const modal = (page: Page) => page.getByTestId('decision-modal')

async function openPage(options: PageOptions = {}) {
  const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/', options)
  await page.locator('#open-id').waitFor()
  return page
}

async function open(page: Page, how: 'id' | 'artifact', value: string) {
  await page.locator(`#decision-${how}`).fill(value)
  await page.locator(`#open-${how}`).click()
  await modal(page).waitFor()
}

const decision = (body: string) => ({
  decision_id: 'D-0001',
  plan_id: 'EP-0001',
  phase: 'build',
  decided_at: '2026-03-10T09:05:07Z',
  deciding_role: '',
  body,
  runtime_version: '0.1.0-stand-in',
})

describe('decision dialog', () => {
  it('opens by id, focuses its heading and gives the focus back on Escape, "×" and the backdrop', async () => {
    const page = await openPage()
    await open(page, 'id', 'D-0002')
    await expect.poll(() => active(page)).toBe('decision-dialog-heading')
    await expect.poll(() => modal(page).getByTestId('markdown-preview').count()).toBe(1)
    expect(await page.locator('#decision-dialog-heading').textContent()).toContain('D-0002')
    expect(await page.locator('.app-shell').evaluate((el) => (el as HTMLElement).inert)).toBe(true)

    await page.keyboard.press('Escape')
    await expect.poll(() => modal(page).count()).toBe(0)
    await expect.poll(() => active(page)).toBe('open-id')

    await page.locator('#open-id').click()
    await modal(page).getByRole('button', { name: 'Close' }).click()
    await expect.poll(() => modal(page).count()).toBe(0)
    await expect.poll(() => active(page)).toBe('open-id')

    await page.locator('#open-id').click()
    await modal(page).getByTestId('markdown-preview').waitFor()
    await modal(page).click({ position: { x: 5, y: 5 } })
    await expect.poll(() => modal(page).count()).toBe(0)
    await expect.poll(() => active(page)).toBe('open-id')
    await page.context().close()
  })

  it('opens by artifact, showing "loading decision…" while the list is read', async () => {
    const page = await openPage()
    const held = await holdRequests(page, '/decisions')
    await open(page, 'artifact', 'out/D-0003-notes.md')
    await expect.poll(() => modal(page).textContent()).toContain('loading decision…')
    await held.release()
    await modal(page).getByTestId('markdown-preview').waitFor()
    expect(await page.locator('#decision-dialog-heading').textContent()).toContain('out/D-0003-notes.md')
    const limits = (await files.runtime.requests()).filter((r) => r.path === '/decisions').map((r) => r.query)
    expect(limits).toEqual(['limit=500'])
    await page.context().close()
  })

  it.each([
    ['id', 'D-9999', 'This decision was not found.'],
    ['artifact', 'out/D-9999.md', 'No matching decision found for out/D-9999.md in the last 500 entries.'],
    ['artifact', 'out/notes.md', 'No matching decision found for out/notes.md in the last 500 entries.'],
  ] as const)('by %s %s reports "%s"', async (how, value, text) => {
    const page = await openPage()
    await open(page, how, value)
    await expect.poll(() => modal(page).getByRole('alert').textContent()).toBe(text)
    await page.context().close()
  })

  it('renders a hostile body harmless, with its table', async () => {
    const hostile = [
      '## Findings',
      '| check | result |\n|---|---|\n| lint | passed |',
      '<script>window.__pwned = "script"</script>',
      '<img src="missing.png" onerror="window.__pwned = \'onerror\'">',
      '[javascript](javascript:window.__pwned=%22link%22) [data](data:text/html,<script>alert(1)</script>) [docs](https://example.org/docs)',
      '<iframe srcdoc="<script>parent.__pwned = 1</script>"></iframe>',
      '<form action="https://evil.test/steal"><input type="password" name="password" placeholder="Runtime password"><button>Sign in</button></form>',
      '<div style="position:fixed;inset:0;z-index:9999;background:red">covered</div>',
      '<p id="decision-dialog-heading">impostor</p>',
    ].join('\n\n')
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/decisions/D-0001', status: 200, body: decision(hostile) })
    const page = await openPage()
    await open(page, 'id', 'D-0001')
    const preview = modal(page).getByTestId('markdown-preview')
    await preview.waitFor()
    expect(await modal(page).textContent()).toContain('build · ? · 09:05:07')
    await page.getByText('javascript', { exact: true }).click()
    await page.getByText('data', { exact: true }).click()

    expect(await preview.locator('table td').allTextContents()).toEqual(['lint', 'passed'])
    expect(await preview.locator('script, iframe, form, input, button, [style], [onerror]').count()).toBe(0)
    expect(await preview.locator('a[href]').evaluateAll((links) => links.map((a) => [a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')]))).toEqual([
      ['https://example.org/docs', '_blank', 'noopener noreferrer'],
    ])
    expect(await page.locator('[id="decision-dialog-heading"]').count()).toBe(1)
    const cover = await page.getByText('covered').boundingBox()
    expect(cover!.height).toBeLessThan(100)
    expect(await page.evaluate(() => (window as unknown as { __pwned?: unknown }).__pwned)).toBeUndefined()
    expect(page.url()).toContain(files.runtime.origin)
    await page.context().close()
  })

  it('keeps a hostile body inside its panel and loads nothing from another origin', async () => {
    const other = `http://corvane.test:${files.runtime.port}`
    const hostile = [
      '<dialog open><h2>Session expired</h2><p>Sign in again</p><form><input type="password"><button>Sign in</button></form></dialog>',
      `<audio autoplay src="${other}/a.mp3"></audio>`,
      `<video autoplay poster="${other}/poster.png"><source src="${other}/v.mp4"><track src="${other}/t.vtt"></video>`,
      `![remote badge](${other}/badge.png)`,
      `<img src="https://evil.test/pixel.png" alt="tracking pixel">`,
      `<picture><source srcset="${other}/a.webp"><img src="${other}/a.png" alt="picture"></picture>`,
      `<object data="${other}/x.swf"></object><embed src="${other}/x.swf">`,
      `<table background="${other}/bg.png"><tr><td>cell</td></tr></table>`,
      '<div style="position:fixed;inset:0;z-index:9999;background:red">covered</div>',
      '<style>body { background: red }</style>',
      '<form action="https://evil.test/steal"><input name="password"><button>Log in</button></form>',
      '<details open><summary>more</summary>hidden until asked</details>',
    ].join('\n\n')
    await files.runtime.control('/__test/overrides', { method: 'GET', path: '/decisions/D-0001', status: 200, body: decision(hostile) })
    const page = await openPage()
    const elsewhere: string[] = []
    page.on('request', (r) => {
      if (!r.url().startsWith(files.runtime.origin)) elsewhere.push(r.url())
    })
    const before = await page.evaluate(() => [...document.body.children].map((el) => el.tagName + '#' + el.id))
    await open(page, 'id', 'D-0001')
    const preview = modal(page).getByTestId('markdown-preview')
    await preview.waitFor()
    await page.waitForLoadState('networkidle')
    expect(await page.locator('dialog, audio, video, source, track, picture, object, embed, form, style:not(head style)').count()).toBe(0)
    expect(await preview.locator('[open], [autoplay], [style], [background]').count()).toBe(0)
    // Remote images show as what they stand for.
    expect(await preview.locator('img').count()).toBe(0)
    expect(await preview.getByRole('link', { name: 'remote badge' }).getAttribute('href')).toBe(`${other}/badge.png`)
    expect(await preview.textContent()).toContain('tracking pixel')
    // Everything drawn stays within the panel's width and in the flow of the text.
    const escaped = await page.evaluate(() => {
      const panel = document.querySelector('[data-testid="decision-modal"] [role="dialog"]')!.getBoundingClientRect()
      const body = document.querySelector('[data-testid="markdown-preview"]')!
      return [...body.querySelectorAll('*')]
        .filter((el) => {
          const r = el.getBoundingClientRect()
          const position = getComputedStyle(el).position
          return r.left < panel.left - 1 || r.right > panel.right + 1 || position === 'fixed' || position === 'absolute'
        })
        .map((el) => el.outerHTML.slice(0, 80))
    })
    expect(escaped).toEqual([])
    expect(await page.evaluate(() => [...document.body.children].map((el) => el.tagName + '#' + el.id))).toEqual(before)
    expect(elsewhere).toEqual([])
    await screenshot(page, 'decision-dialog-hostile-1280')
    await page.context().close()
  })

  it('shows 5,000 nested quotes as plain text under the reason', async () => {
    await files.runtime.control('/__test/overrides', {
      method: 'GET',
      path: '/decisions/D-0001',
      status: 200,
      body: decision('>'.repeat(5000) + ' too deep'),
    })
    const page = await openPage()
    const errors: string[] = []
    page.on('pageerror', (e) => errors.push(e.message))
    await open(page, 'id', 'D-0001')
    const preview = modal(page).getByTestId('markdown-preview')
    await preview.waitFor()
    expect(await preview.getByTestId('markdown-plain-reason').textContent()).toBe(
      'This text nests deeper than 32 levels, so it is shown as plain text.',
    )
    expect(await preview.locator('pre').textContent()).toBe('>'.repeat(5000) + ' too deep')
    expect(await preview.locator('blockquote').count()).toBe(0)
    expect(errors).toEqual([])
    await screenshot(page, 'decision-dialog-nested-quotes-1280')
    await page.context().close()
  })

  it.each([
    [1280, 800],
    [560, 800],
  ])('screenshot at %ix%i', async (width, height) => {
    const page = await openPage({ width, height })
    await open(page, 'id', 'D-0006')
    await modal(page).getByTestId('markdown-preview').waitFor()
    await screenshot(page, `decision-dialog-${width}`)
    await page.context().close()
  })
})
