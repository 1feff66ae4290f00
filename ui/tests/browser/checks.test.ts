// The checks screens against the stand-in's local CI, on a target with a workflow file and a
// package.json test script: discovery, preview and start, a followed attempt, log pages,
// cancel, retry, a lost and restored connection, and the history.
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { openOnboardedPage, remoteHost, screenshot, runtimeAndBrowserForFile } from './harness'

// Long enough for two log pages (a page holds 32768 bytes of text).
const testScript = [
  'sleep 2',
  'i=0; while [ $i -lt 1500 ]; do echo "test output line $i of the package script"; i=$((i+1)); done',
].join('; ')

const workflow = `name: Workflow checks
on: push
jobs:
  lint:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - name: Lint
        run: echo lint ok
      - uses: actions/upload-artifact@v4
        with:
          name: package-manifest
          path: package.json
  slow:
    needs: lint
    runs-on: ubuntu-latest
    steps:
      - name: Long task
        run: trap 'sleep 1; exit 143' TERM; echo started; sleep 60 & wait
`

let target: string
let capability: string
// Registered first, so it runs after the runtime has stopped.
afterAll(async () => {
  if (target) await rm(target, { recursive: true, force: true })
})
const files = runtimeAndBrowserForFile(async () => {
  target = await mkdtemp(join(tmpdir(), 'corvane-checks-target-'))
  await mkdir(join(target, '.github/workflows'), { recursive: true })
  await writeFile(join(target, '.github/workflows/checks.yml'), workflow)
  await writeFile(join(target, 'package.json'), JSON.stringify({ name: 'demo', scripts: { test: testScript } }, null, 2))
  return { target, allowedHosts: [remoteHost] }
})
beforeAll(async () => {
  capability = await readCapability()
})

const readCapability = async () => (await readFile(join(files.runtime.blueprint, '.corvane', 'ci-capability'), 'utf8')).trim()
const text = (page: Page, testid: string) => page.getByTestId(testid).innerText()
const storage = (page: Page) =>
  page.evaluate(() => JSON.stringify({ local: { ...localStorage }, session: { ...sessionStorage }, cookie: document.cookie }))

/** From the discovery screen through the preview of one pipeline to its attempt screen. */
async function startFromDiscovery(page: Page, pipelineName: string, shot?: string) {
  await page.goto(`${files.runtime.origin}/#/ship/checks`)
  const card = page.getByTestId('checks-pipeline').filter({ hasText: pipelineName })
  await card.getByRole('link', { name: 'Review pipeline →' }).click()
  await expect.poll(() => page.getByTestId('preview-summary').isVisible()).toBe(true)
  await runPreview(page, shot)
}

async function runPreview(page: Page, shot?: string) {
  await expect.poll(() => page.getByTestId('preview-summary').isVisible()).toBe(true)
  if (await page.getByTestId('ci-capability-field').isVisible()) {
    await page.getByLabel('Local CI capability').fill(capability)
    await page.getByRole('button', { name: 'Use for this session' }).click()
  }
  if (await page.getByTestId('preview-trust').isVisible()) await page.getByTestId('preview-trust').check()
  await expect.poll(() => page.getByTestId('preview-blockers').count()).toBe(0)
  if (shot) await screenshot(page, shot)
  await page.getByTestId('preview-start').click()
  await expect.poll(() => new URL(page.url()).hash).toMatch(/^#\/ship\/checks\/projects\/[^/]+\/runs\/att-/)
}

describe('checks screens', () => {
  it('discovers the pipelines, previews and starts one, and follows it to passed', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/ship/checks')
    await expect.poll(() => page.getByTestId('checks-pipeline').count()).toBe(2)
    const names = await page.getByTestId('checks-pipeline').locator('h3').allInnerTexts()
    expect(names).toContain('Workflow checks')
    expect(await text(page, 'checks-no-attempts')).toBe('No local attempts yet.')
    await screenshot(page, 'checks-entry')

    const card = page.getByTestId('checks-pipeline').filter({ hasText: 'package.json test script' })
    await card.getByRole('link', { name: 'Review pipeline →' }).click()
    await expect.poll(() => page.getByTestId('preview-blockers').innerText()).toContain(
      'Cannot run: Confirm this project can run native commands on this machine',
    )
    expect(await text(page, 'preview-blockers')).toContain('Cannot run: Enter the local CI capability')
    expect(await page.getByTestId('preview-review').isDisabled()).toBe(true)
    const before = await storage(page)
    await runPreview(page, 'checks-preview')
    // The capability lives in memory only.
    const after = await storage(page)
    expect(after).toBe(before)
    expect(after).not.toContain(capability)

    await expect.poll(() => text(page, 'attempt-summary')).toContain('Execution: Local validation running')
    await expect.poll(() => text(page, 'attempt-summary')).toContain('Execution: Local validation passed')
    await expect.poll(() => page.getByTestId('attempt-announcement').textContent()).toBe('Attempt passed.')
    await screenshot(page, 'checks-attempt-steps')

    // Two pages of output: Newer, then Earlier back to the start.
    await page.getByTestId('attempt-tab-logs').click()
    await expect.poll(() => text(page, 'attempt-log-cursor')).toMatch(/^Cursor start → \d+$/)
    const firstLines = await page.getByTestId('attempt-log-output').locator('div').count()
    expect(firstLines).toBeGreaterThan(100)
    expect(await page.getByTestId('attempt-log-earlier').isDisabled()).toBe(true)
    await screenshot(page, 'checks-attempt-logs')
    await page.getByTestId('attempt-log-newer').click()
    await expect.poll(() => text(page, 'attempt-log-cursor')).toMatch(/^Cursor \d+ → \d+$/)
    expect(await page.getByTestId('attempt-log-output').innerText()).toContain('test output line 1499')
    await expect.poll(() => page.getByTestId('attempt-log-newer').isDisabled()).toBe(true)
    await page.getByTestId('attempt-log-earlier').click()
    await expect.poll(() => text(page, 'attempt-log-cursor')).toMatch(/^Cursor start → /)

    await page.getByTestId('attempt-tab-artifacts').click()
    await screenshot(page, 'checks-attempt-artifacts')
    await page.getByTestId('attempt-tab-inputs').click()
    expect(await page.getByRole('tabpanel').innerText()).toContain('Recorded job ')
    await screenshot(page, 'checks-attempt-inputs')

    // Retry goes through a fresh preview and records what it retries.
    const firstAttempt = decodeURIComponent(new URL(page.url()).hash.split('/runs/')[1]!)
    await page.getByTestId('attempt-retry').click()
    await expect.poll(() => new URL(page.url()).hash).toContain(`retryOf=${firstAttempt}`)
    await runPreview(page)
    await expect.poll(() => text(page, 'attempt-summary')).toContain(`Retry of ${firstAttempt}`)
    await page.context().close()
  })

  it('starts from a plain-http page on another host name with a version-4 key, and bounds a 1 MiB log line', async () => {
    // Not a secure context: the browser offers no crypto.randomUUID here.
    const page = await openOnboardedPage(files.browser, `http://${remoteHost}:${files.runtime.port}`, '#/ship/checks')
    expect(await page.evaluate(() => window.isSecureContext)).toBe(false)
    const starts: string[] = []
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/ci/runs') starts.push(r.postData() ?? '')
    })
    const card = page.getByTestId('checks-pipeline').filter({ hasText: 'package.json test script' })
    await card.getByRole('link', { name: 'Review pipeline →' }).click()
    await runPreview(page)
    expect(starts).toHaveLength(1)
    expect((JSON.parse(starts[0]!) as { idempotencyKey: string }).idempotencyKey).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    )

    // One page holding a single line sixteen times the shown bound, as a runtime without a line
    // bound would send it (the bench times a 16 MiB one).
    const attemptId = decodeURIComponent(new URL(page.url()).hash.split('/runs/')[1]!.split('?')[0]!)
    await expect.poll(() => page.getByTestId('attempt-job').count()).toBeGreaterThan(0)
    const projectId = decodeURIComponent(new URL(page.url()).hash.split('/projects/')[1]!.split('/')[0]!)
    const attempt = (await files.runtime.control(`/ci/runs/${encodeURIComponent(attemptId)}?projectId=${encodeURIComponent(projectId)}`)) as {
      jobs: { jobAttemptId: string }[]
    }
    const job = attempt.jobs[0]!.jobAttemptId
    const lineBytes = 1024 * 1024
    const line = 'y'.repeat(lineBytes)
    const logsPath = `/ci/runs/${encodeURIComponent(attemptId)}/jobs/${encodeURIComponent(job)}/logs`
    // Answered in the browser: the stand-in's test controls take bodies of up to 1 MiB.
    await page.route(
      (url) => url.pathname === logsPath,
      (route) =>
        route.fulfill({
          status: 200,
          contentType: 'application/json',
          body: JSON.stringify({ entries: [{ stream: 'stdout', text: line }, { stream: 'stderr', text: 'after' }], hasMore: false, nextCursor: null }),
        }),
    )
    await page.getByTestId('attempt-job').first().click()
    await page.getByTestId('attempt-tab-logs').click()
    await expect.poll(() => page.getByTestId('attempt-log-cut').count(), { message: 'the cut 1 MiB line' }).toBe(1)
    expect(await page.getByTestId('attempt-log-cut').textContent()).toBe(` … ${lineBytes - 64 * 1024} more bytes `)
    const longest = await page.getByTestId('attempt-log-line').evaluateAll((lines) => Math.max(...lines.map((l) => l.textContent!.length)))
    expect(longest).toBeLessThan(64 * 1024 + 200)
    expect(await page.getByTestId('attempt-log-line').nth(1).textContent()).toBe('[stderr] after')
    const raw = page.getByRole('link', { name: 'open the raw log ↗' })
    expect(await raw.getAttribute('href')).toContain(`/ci/runs/${encodeURIComponent(attemptId)}/jobs/${encodeURIComponent(job)}/logs?projectId=`)
    expect(await page.getByRole('region', { name: 'Selected job' }).count()).toBe(1)
    await page.getByTestId('attempt-log-cut').scrollIntoViewIfNeeded()
    await screenshot(page, 'checks-attempt-cut-line')
    await page.context().close()
  })

  it('cancels a slow attempt', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/ship/checks')
    await startFromDiscovery(page, 'Workflow checks')
    await expect.poll(() => page.getByTestId('attempt-job').filter({ hasText: 'slow' }).innerText()).toContain(
      'running',
    )
    // A reloaded page has forgotten the capability.
    if (await page.getByTestId('ci-capability-field').isVisible()) {
      await page.getByLabel('Local CI capability').fill(capability)
      await page.getByLabel('Local CI capability').press('Enter')
    }
    await page.getByTestId('attempt-cancel').click()
    await expect.poll(() => page.getByTestId('attempt-cancel').innerText()).toBe('Cancelling…')
    expect(await page.getByTestId('attempt-cancel').isDisabled()).toBe(true)
    await expect.poll(() => text(page, 'attempt-summary')).toContain('Execution: Local checks cancelled')
    expect(await page.getByTestId('attempt-cancel').count()).toBe(0)
    await page.getByTestId('attempt-job').filter({ hasText: 'lint' }).click()
    await page.getByTestId('attempt-tab-artifacts').click()
    await expect.poll(() => page.getByTestId('attempt-artifact').innerText()).toMatch(/^package-manifest · \d+ bytes · sha256:/)
    await screenshot(page, 'checks-attempt-artifacts-recorded')
    await page.context().close()
  })

  it('shows a lost connection with the controls disabled and announces its return', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/ship/checks')
    await startFromDiscovery(page, 'Workflow checks')
    await expect.poll(() => page.getByTestId('attempt-job').filter({ hasText: 'slow' }).innerText()).toContain(
      'running',
    )
    await page.getByTestId('attempt-tab-logs').click()
    // Killed, so the attempt is still running and cancellable in the last state the page read.
    await files.runtime.restart({
      abrupt: true,
      whileDown: async () => {
        await expect.poll(() => text(page, 'attempt-connection')).toMatch(/^Connection: Disconnected · stale as of /)
        expect(await page.getByTestId('attempt-cancel').isDisabled()).toBe(true)
        expect(await page.getByTestId('attempt-log-follow').isDisabled()).toBe(true)
        expect(await page.getByTestId('attempt-retry').isDisabled()).toBe(true)
        await screenshot(page, 'checks-attempt-disconnected')
      },
    })
    capability = await readCapability()
    await expect
      .poll(() => page.getByTestId('attempt-announcement').textContent())
      .toBe('Connection restored. Attempt state refreshed.')
    expect(await text(page, 'attempt-connection')).toMatch(/^Connection: Attempt read every 2.5 s · last read /)
    await page.context().close()
  })

  it('lists the attempts in the history', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/ship/checks')
    await page.getByTestId('checks-history-link').click()
    await expect.poll(() => page.getByTestId('history-attempt').count()).toBeGreaterThanOrEqual(4)
    const first = await page.getByTestId('history-attempt').last().innerText()
    expect(first).toContain('Local validation passed')
    expect(first).toMatch(/Started .* · \d+ ms/)
    expect(first).toContain('1 executed · 0 reused · 0 not run')
    await screenshot(page, 'checks-history')
    await page.context().close()
  })

  // A word of letters never breaks over two lines; an id or a digest may.
  it('breaks no word in the middle at 560 px on the attempt and history screens', async () => {
    const page = await openOnboardedPage(files.browser, files.runtime.origin, '#/ship/checks', { width: 560 })
    await startFromDiscovery(page, 'package.json test script')
    await expect.poll(() => text(page, 'attempt-summary')).toContain('Execution: Local validation passed')
    await page.getByTestId('attempt-job').first().click()
    expect(await brokenWords(page)).toEqual([])
    await screenshot(page, 'checks-attempt-560')
    await page.getByTestId('attempt-history-link').click()
    await expect.poll(() => page.getByTestId('history-attempt').count()).toBeGreaterThan(0)
    expect(await brokenWords(page)).toEqual([])
    await screenshot(page, 'checks-history-560')
    await page.context().close()
  })
})

/** The words of letters in the main area that the layout split over more than one line. */
function brokenWords(page: Page): Promise<string[]> {
  return page.locator('main').evaluate((main) => {
    const broken: string[] = []
    const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? ''
      for (const match of text.matchAll(/[A-Za-z]{2,}/g)) {
        // A word is its own token only between spaces or punctuation, not inside an id.
        const before = text[match.index - 1] ?? ' '
        const after = text[match.index + match[0].length] ?? ' '
        if (/[\w-]/.test(before) || /[\w-]/.test(after)) continue
        const range = document.createRange()
        range.setStart(node, match.index)
        range.setEnd(node, match.index + match[0].length)
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)))
        if (lines.size > 1) broken.push(match[0])
      }
    }
    return broken
  })
}
