import { readdirSync } from 'node:fs'
import { mkdir, mkdtemp, utimes, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { createServer, request } from 'node:http'
import type { AddressInfo } from 'node:net'
import { join } from 'node:path'
import type { Frame, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import {
  browserForFile,
  holdRequests,
  openContext,
  openOnboardedPage,
  pinnedTime,
  remoteHost,
  screenshot,
  startRuntime,
  uiDist,
  type Runtime,
} from './harness'

// A framed page reports what its scripts could and could not reach into its own body.
const probe = `
  const out = (k, v) => { const p = document.createElement('p'); p.id = k; p.textContent = k + ': ' + v; document.body.append(p) }
  try { parent.localStorage.getItem('corvane.token'); out('storage', 'read') } catch { out('storage', 'blocked') }
  try { void parent.document.title; out('document', 'read') } catch { out('document', 'blocked') }
  let token = ''
  try { token = parent.localStorage.getItem('corvane.token') || '' } catch {}
  fetch('/shutdown', { method: 'POST', headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token }, body: '{}' })
    .then((r) => out('shutdown', 'status ' + r.status), () => out('shutdown', 'refused'))
`

async function makeTarget(): Promise<string> {
  const dir = await mkdtemp(join(tmpdir(), 'corvane-preview-'))
  const files: Record<string, string> = {
    'index.html':
      '<!doctype html><html><body style="font-family:sans-serif"><h1>Corvane demo app</h1>' +
      '<img id="pic" src="img/dot.svg" width="64" height="64" alt="dot"><script type="module" src="app.js"></script></body></html>',
    'app.js':
      `document.body.insertAdjacentHTML('beforeend', '<p id="module">module ran</p>');\n${probe}\n` +
      `fetch('data.json').then((r) => r.json()).then((d) => out('data', d.greeting), () => out('data', 'blocked'))`,
    'data.json': '{"greeting":"hello from data"}',
    'img/dot.svg': '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><circle cx="32" cy="32" r="30" fill="#e48cf3"/></svg>',
    'inline.html': `<!doctype html><body><h1>inline page</h1><script>${probe}</script></body>`,
    'README.md': '# Demo\n\nA *small* app with <b>bold</b> text.\n',
    'flow.mmd': 'graph TD\n  A[Idea] --> B[Plan]\n  B --> C[Build]\n',
    'broken.mmd': 'graph TD\n  A --> \n  this is not a diagram ((\n',
    'notes.txt': 'plain <b>not bold</b>\n\tindented line\n',
    'hello.py': 'import sys\nprint("hello from python")\nprint("warned", file=sys.stderr)\n',
    'loud.sh': 'yes corvane | head -c 400000\nexit 3\n',
  }
  for (const [path, text] of Object.entries(files)) {
    await mkdir(join(dir, path, '..'), { recursive: true })
    await writeFile(join(dir, path), text)
  }
  // Older than an hour on the page's clock, so only the other files carry the marker.
  const old = new Date(pinnedTime.getTime() - 2 * 3_600_000)
  for (const path of ['notes.txt', 'loud.sh', 'img/dot.svg']) await utimes(join(dir, path), old, old)
  const recent = new Date(pinnedTime.getTime() - 10 * 60_000)
  for (const path of Object.keys(files).filter((p) => !['notes.txt', 'loud.sh', 'img/dot.svg'].includes(p)))
    await utimes(join(dir, path), recent, recent)
  return dir
}

const files = browserForFile()
let target: string
beforeAll(async () => {
  target = await makeTarget()
})

const fileButton = (page: Page, path: string) => page.getByRole('button', { name: path, exact: true })
const previewFrame = async (page: Page): Promise<Frame> => {
  const handle = await page.locator('[data-testid="html-preview"]').elementHandle()
  const frame = await handle?.contentFrame()
  if (!frame) throw new Error('no preview frame')
  return frame
}
const frameText = async (page: Page, id: string) => {
  const frame = await previewFrame(page)
  return (await frame.locator(`#${id}`).count()) > 0 ? frame.locator(`#${id}`).textContent() : null
}

describe('preview on a loopback page', () => {
  let runtime: Runtime
  let page: Page
  beforeAll(async () => {
    runtime = await startRuntime({ target })
    page = await openOnboardedPage(files.browser, runtime.origin, '#/preview')
  })
  afterAll(async () => {
    await page?.context().close()
    await runtime?.stop()
  })

  it('selects the app page and renders it in a sandboxed frame with its module script and image', async () => {
    await expect.poll(() => page.getByTestId('viewer-path').textContent()).toBe('index.html')
    const frame = page.getByTestId('html-preview')
    expect(await frame.getAttribute('sandbox')).toBe('allow-scripts allow-forms allow-popups')
    expect(await frame.getAttribute('allow')).toBe("microphone 'none'; camera 'none'")
    await expect.poll(() => frameText(page, 'module')).toBe('module ran')
    await expect
      .poll(async () => (await previewFrame(page)).evaluate(() => (document.getElementById('pic') as HTMLImageElement).naturalWidth))
      .toBe(64)
    // The page's own fetch of a file beside it reads it: the frame was opened under a scope.
    await expect.poll(() => frameText(page, 'data')).toBe('data: hello from data')
    expect((await previewFrame(page)).url()).toMatch(new RegExp(`^${runtime.origin}/target/serve/~[\\w-]{22}/index\\.html$`))
    await expect.poll(() => frameText(page, 'storage')).toBe('storage: blocked')
    await expect.poll(() => frameText(page, 'document')).toBe('document: blocked')
    expect(await page.getByTestId('run-app').isEnabled()).toBe(true)
    await screenshot(page, 'preview-html')
  })

  it("keeps target files from another site's sandboxed frame, which reads only under a scope it was handed", async () => {
    // A scope as only an opened page learns it, handed to the other site's frame as the control.
    const scoped = await new Promise<string>((done, fail) => {
      const req = request(`${runtime.origin}/target/serve/data.json`, { headers: { 'sec-fetch-mode': 'navigate' } }, (res) => {
        res.resume()
        done(String(res.headers.location))
      })
      req.on('error', fail)
      req.end()
    })
    const frameScript = `
      const report = (name, p) => p.then((t) => parent.postMessage([name, 'read ' + t], '*'), () => parent.postMessage([name, 'blocked'], '*'))
      report('fetch', fetch('${runtime.origin}/target/serve/data.json').then((r) => r.text()))
      report('module', import('${runtime.origin}/target/serve/app.js').then(() => 'ran'))
      report('scoped', fetch('${runtime.origin}${scoped}').then((r) => r.text()))`
    // The other site is a page of its own origin on this machine.
    const site = createServer((_req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' })
      res.end(`<!doctype html><body><script>
        window.results = {}
        addEventListener('message', (e) => { results[e.data[0]] = e.data[1] })
        const frame = document.createElement('iframe')
        frame.sandbox = 'allow-scripts'
        frame.srcdoc = '<script>' + ${JSON.stringify(frameScript)} + '<' + '/script>'
        document.body.append(frame)
      </script></body>`)
    })
    await new Promise<void>((done) => site.listen(0, '127.0.0.1', done))
    const other = await openContext(files.browser)
    const evil = await other.newPage()
    try {
      await evil.goto(`http://${remoteHost}:${(site.address() as AddressInfo).port}/`)
      await expect.poll(() => evil.evaluate(() => (window as unknown as { results: Record<string, string> }).results)).toEqual({
        fetch: 'blocked',
        module: 'blocked',
        scoped: 'read {"greeting":"hello from data"}',
      })
    } finally {
      await other.close()
      site.close()
    }
  })

  it('shows text as text, a diagram as a drawing, and a broken diagram as its error', async () => {
    const outsideApp = () =>
      page.evaluate(() => [...document.body.children].filter((el) => el.id !== 'app' && el.tagName !== 'SCRIPT').map((el) => el.outerHTML.slice(0, 60)))
    const before = await outsideApp()
    await fileButton(page, 'notes.txt').click()
    await expect.poll(() => page.getByTestId('text-preview').textContent()).toContain('plain <b>not bold</b>')
    expect(await page.getByTestId('text-preview').locator('b').count()).toBe(0)
    await screenshot(page, 'preview-text')

    await fileButton(page, 'README.md').click()
    await expect.poll(() => page.getByTestId('viewer-kind').textContent()).toBe('markdown')
    await expect.poll(() => page.getByTestId('markdown-preview').locator('h1').textContent()).toBe('Demo')
    expect(await page.getByTestId('markdown-preview').locator('em').textContent()).toBe('small')
    await screenshot(page, 'preview-markdown')

    await fileButton(page, 'flow.mmd').click()
    await expect.poll(() => page.locator('[data-testid="mermaid-canvas"] svg').count()).toBe(1)
    await expect.poll(() => page.getByTestId('mermaid-canvas').textContent()).toContain('Build')
    await screenshot(page, 'preview-mermaid')

    await fileButton(page, 'broken.mmd').click()
    await expect.poll(() => page.getByTestId('mermaid-error').count()).toBe(1)
    expect(await page.locator('[data-testid="mermaid-canvas"] svg').count()).toBe(0)
    // The view's error block is the only trace: nothing outside the app, here or on the next route.
    expect(await outsideApp()).toEqual(before)
    await screenshot(page, 'preview-mermaid-error')
    await page.goto(`${runtime.origin}/#/board`)
    await page.getByTestId('board-heading').waitFor()
    expect(await outsideApp()).toEqual(before)
    expect(await page.getByText('Syntax error in text').count()).toBe(0)
    await page.goto(`${runtime.origin}/#/preview`)
    await page.getByTestId('preview-layout').waitFor()
  })

  it('opens a non-page file through the file endpoint, with header controls at the header text size', async () => {
    await fileButton(page, 'notes.txt').click()
    await expect.poll(() => page.getByTestId('text-preview').count()).toBe(1)
    const opened = page.context().waitForEvent('page')
    await page.getByTestId('open-tab').click()
    const tab = await opened
    expect(new URL(tab.url()).pathname + new URL(tab.url()).search).toBe('/target/file?path=notes.txt')
    await tab.close()
    await fileButton(page, 'hello.py').click()
    const sizes = await page.evaluate(() =>
      ['viewer-path', 'run-target', 'open-tab'].map((id) => getComputedStyle(document.querySelector(`[data-testid="${id}"]`)!).fontSize),
    )
    expect(sizes).toEqual(['12px', '12px', '12px'])
  })

  it('fails the run of a file that has left the listing once, in the run output panel', async () => {
    await fileButton(page, 'hello.py').click()
    await expect.poll(() => page.getByTestId('run-target').count()).toBe(1)
    const listing = (await runtime.control('/target/files')) as { files: { path: string }[] }
    await runtime.control('/__test/overrides', {
      method: 'GET',
      path: '/target/files',
      status: 200,
      body: { ...listing, files: listing.files.filter((f) => f.path !== 'hello.py') },
    })
    await page.getByRole('button', { name: 'refresh', exact: true }).click()
    await expect.poll(() => fileButton(page, 'hello.py').count()).toBe(0)
    const runsBefore = (await runtime.requests()).filter((r) => r.path === '/target/run').length
    await page.getByTestId('run-target').click()
    const panel = page.getByRole('region', { name: 'Target run output' })
    await expect.poll(() => panel.getByRole('alert').textContent()).toBe('The runtime rejected this request.')
    expect(await page.getByText('The runtime rejected this request.').count()).toBe(1)
    expect((await runtime.requests()).filter((r) => r.path === '/target/run').length).toBe(runsBefore)
    await screenshot(page, 'preview-run-unlisted')
    await runtime.control('/__test/overrides', undefined, 'DELETE')
    await page.getByRole('button', { name: 'refresh', exact: true }).click()
    await expect.poll(() => fileButton(page, 'hello.py').count()).toBe(1)
  })

  it('runs scripts and shows exit code, output and truncation', async () => {
    await fileButton(page, 'hello.py').click()
    await page.getByTestId('run-target').click()
    const panel = page.getByRole('region', { name: 'Target run output' })
    await expect.poll(() => panel.textContent()).toContain('hello from python')
    expect(await panel.textContent()).toContain('$ python3 hello.py')
    expect(await page.getByTestId('run-exit').textContent()).toBe('exit 0')
    expect(await page.getByTestId('run-exit').getAttribute('class')).toContain('text-good')
    expect(await panel.textContent()).toContain('warned')
    expect(await panel.textContent()).not.toContain('truncated')

    await fileButton(page, 'loud.sh').click()
    await page.getByTestId('run-target').click()
    await expect.poll(() => page.getByTestId('run-exit').textContent()).toBe('exit 3')
    expect(await page.getByTestId('run-exit').getAttribute('class')).toContain('text-bad')
    expect(await panel.textContent()).toContain('truncated')
    expect(await panel.textContent()).toContain('$ sh loud.sh')
    // The tree returns after the refresh with the same selection.
    await expect.poll(() => page.getByTestId('viewer-path').textContent()).toBe('loud.sh')
    await expect.poll(() => fileButton(page, 'loud.sh').getAttribute('aria-current')).toBe('true')
    await screenshot(page, 'preview-run')
  })
})

describe('a diagram while the diagram library loads', () => {
  it('says "Drawing…" at 560 px while the diagram library loads, then shows the diagram', async () => {
    // A target of its own whose page runs no script: while requests are held the browser's
    // preflights are answered for the page, so the other target's probe would reach the API.
    const quiet = await mkdtemp(join(tmpdir(), 'corvane-diagram-'))
    await writeFile(join(quiet, 'page.html'), '<!doctype html><p>a page</p>')
    await writeFile(join(quiet, 'flow.mmd'), 'graph TD\n  A[Idea] --> B[Plan]\n')
    const runtime = await startRuntime({ target: quiet })
    // A fresh page has not loaded the library; its chunk stays out until the test has seen the wait.
    const narrow = await openOnboardedPage(files.browser, runtime.origin, '#/preview', { width: 560 })
    try {
      const chunk = readdirSync(join(uiDist, 'assets')).find((name) => /^mermaid\.core-[\w-]+\.js$/.test(name))
      expect(chunk).toBeDefined()
      const library = await holdRequests(narrow, `/assets/${chunk}`)
      try {
        // The listing is read and its page chosen, as a user sees before picking a file.
        await expect.poll(() => narrow.getByTestId('viewer-path').textContent()).toBe('page.html')
        await fileButton(narrow, 'flow.mmd').click()
        // Read from the viewer, which is always there, so a failure says what it showed instead.
        const viewer = narrow.getByRole('region', { name: 'Viewer' })
        await expect.poll(() => viewer.textContent()).toContain('Drawing…')
        expect(await narrow.locator('[data-testid="mermaid-canvas"] svg').count()).toBe(0)
        await screenshot(narrow, 'preview-mermaid-drawing-560')
      } finally {
        await library.release()
      }
      await expect.poll(() => narrow.locator('[data-testid="mermaid-canvas"] svg').count()).toBe(1)
      expect(await narrow.getByTestId('mermaid-drawing').count()).toBe(0)
      await screenshot(narrow, 'preview-mermaid-560')
    } finally {
      await narrow.context().close()
      await runtime.stop()
    }
  })
})

describe('preview with a token', () => {
  it('shows the page from its text in the sandbox, where it cannot reach the token or the API', async () => {
    const token = 'preview-secret-7'
    const runtime = await startRuntime({ target, token })
    const context = await openContext(files.browser)
    await context.addInitScript((t) => {
      localStorage.setItem('corvane.onboarded', 'true')
      localStorage.setItem('corvane.token', t)
    }, token)
    const page = await context.newPage()
    try {
      await page.goto(`http://${remoteHost}:${runtime.port}/#/preview`)
      await expect.poll(() => page.getByTestId('viewer-path').textContent()).toBe('index.html')
      await fileButton(page, 'inline.html').click()
      await expect.poll(() => page.getByTestId('html-inline-note').count()).toBe(1)
      await expect.poll(() => frameText(page, 'storage')).toBe('storage: blocked')
      await expect.poll(() => frameText(page, 'document')).toBe('document: blocked')
      await expect.poll(() => frameText(page, 'shutdown')).not.toBeNull()
      expect((await runtime.requests()).filter((r) => r.path === '/shutdown' && r.method === 'POST')).toEqual([])
      expect(await page.getByTestId('open-tab').isDisabled()).toBe(true)
      expect(await page.getByTestId('run-app').isDisabled()).toBe(true)
      await screenshot(page, 'preview-bearer')
    } finally {
      await context.close()
      await runtime.stop()
    }
  })
})

describe('preview without a target', () => {
  it('says how to configure one and shows no grid', async () => {
    const runtime = await startRuntime()
    const page = await openOnboardedPage(files.browser, runtime.origin, '#/preview')
    try {
      await expect.poll(() => page.getByTestId('target-unconfigured').textContent()).toContain('No target dir is configured.')
      expect(await page.getByTestId('target-unconfigured').textContent()).toContain('--target <path>')
      expect(await page.getByTestId('preview-layout').count()).toBe(0)
      await screenshot(page, 'preview-unconfigured')
    } finally {
      await page.context().close()
      await runtime.stop()
    }
  })
})
