// Browser-test harness: the stand-in runtime serving a built interface on a free port, and
// Debian's Chromium driven by playwright-core with time zone, locale and clock pinned.
// No browser is ever downloaded.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type BrowserContext, type Page, type Request } from 'playwright-core'
import { afterAll, beforeAll, beforeEach, expect, inject } from 'vitest'
import type { FixtureName } from './fixtures/build'

export const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
export const repoRoot = resolve(uiRoot, '..')
export const uiDist = join(uiRoot, 'dist')
const runtimeBin = join(repoRoot, 'packages/runtime/dist/bin.js')
export const screenshotDir = join(uiRoot, 'test-results/screenshots')

/**
 * How long any wait of the suite gives the state it waits for: a runtime to listen, a page to
 * show something, an action to be possible. Generous, because a loaded machine may take tens of
 * seconds for what takes one; a wait that passes it fails naming what it waited for.
 */
export const deadlineMs = 120_000

/** The built folder of a fixture page (built once per run by `fixtures/build.ts`). */
export function fixtureDist(name: FixtureName): string {
  return inject('fixtures')[name]
}

/** Every page's clock starts here; time then flows on from it. */
export const pinnedTime = new Date('2026-03-10T12:00:00Z')
export const pinnedTimeZone = 'UTC'
export const pinnedLocale = 'en-US'

export interface LoggedRequest {
  method: string
  path: string
  query: string
  headers: Record<string, string | undefined>
}

export interface Runtime {
  port: number
  /** Origin as the runtime itself names it. */
  origin: string
  /** A test-control call (POST with a JSON body, or GET/DELETE without one). */
  control(path: string, body?: unknown, method?: string): Promise<unknown>
  requests(): Promise<LoggedRequest[]>
  /** The runtime's blueprint folder. */
  blueprint: string
  /**
   * Ends the runtime process and starts it again on the same port and folders. `whileDown`
   * runs between the two (a test waits there for what the page shows of the lost runtime);
   * `abrupt` kills it (SIGKILL), so it writes nothing on its way out.
   */
  restart(options?: { abrupt?: boolean; whileDown?: () => Promise<unknown> }): Promise<void>
  /** Signals the runtime process: SIGSTOP hangs it, SIGCONT lets it go on. */
  signal(name: NodeJS.Signals): void
  stop(): Promise<void>
}

export interface RuntimeOptions {
  /** Puts the runtime in bearer mode. */
  token?: string
  /** Interface folder to serve (default: the built ui/dist). */
  dist?: string
  /** Target project folder (--target). */
  target?: string
  /** Crew moves per 4 s; 0 (the default) keeps it still unless a test steps it. */
  speed?: number
  /**
   * Host names besides the loopback ones that the runtime answers without a token (a page on
   * `remoteHost` needs it there, or a token).
   */
  allowedHosts?: string[]
}

function waitForListening(child: ChildProcess, timeoutMs: number): Promise<number> {
  return new Promise((done, fail) => {
    let out = ''
    let err = ''
    const timer = setTimeout(() => fail(new Error(`runtime did not listen within ${timeoutMs} ms:\n${out}${err}`)), timeoutMs)
    child.stdout?.on('data', (chunk: Buffer) => {
      out += chunk.toString()
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(out)
      if (m) {
        clearTimeout(timer)
        done(Number(m[1]))
      }
    })
    child.stderr?.on('data', (chunk: Buffer) => {
      err += chunk.toString()
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      fail(new Error(`runtime exited with ${String(code)}:\n${out}${err}`))
    })
  })
}

function runOnce(args: string[]): Promise<void> {
  return new Promise((done, fail) => {
    const child = spawn(process.execPath, [runtimeBin, ...args], { stdio: ['ignore', 'ignore', 'pipe'] })
    let err = ''
    child.stderr.on('data', (c: Buffer) => (err += c.toString()))
    child.once('exit', (code) => (code === 0 ? done() : fail(new Error(`runtime ${args[0]} failed: ${err}`))))
  })
}

export async function startRuntime(options: RuntimeOptions = {}): Promise<Runtime> {
  const dist = options.dist ?? uiDist
  if (!existsSync(runtimeBin)) throw new Error('build the stand-in runtime first: npm run build -w packages/runtime')
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built interface in ${dist}: npm run build -w ui`)
  const home = await mkdtemp(join(tmpdir(), 'corvane-ui-test-'))
  const blueprint = join(home, 'blueprint')
  await runOnce(['init', blueprint])
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    CORVANE_RUNTIME_PORT: '0',
    CORVANE_UI_DIST: dist,
    CORVANE_TEST_CONTROLS: '1',
    // The crew stands still unless a test steps it, so screens do not change under a test.
    CORVANE_SIM_SPEED: String(options.speed ?? 0),
  }
  delete env.CORVANE_RUNTIME_TOKEN
  if (options.token) env.CORVANE_RUNTIME_TOKEN = options.token
  delete env.CORVANE_RUNTIME_ALLOWED_HOSTS
  if (options.allowedHosts) env.CORVANE_RUNTIME_ALLOWED_HOSTS = options.allowedHosts.join(',')
  const args = ['run', '--blueprint', blueprint, ...(options.target ? ['--target', options.target] : [])]
  const launch = (port: number) =>
    spawn(process.execPath, [runtimeBin, ...args], {
      env: { ...env, CORVANE_RUNTIME_PORT: String(port) },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
  let child = launch(0)
  const port = await waitForListening(child, deadlineMs)
  const origin = `http://127.0.0.1:${port}`
  const auth: Record<string, string> = options.token ? { Authorization: `Bearer ${options.token}` } : {}

  const control = async (path: string, body?: unknown, method = body === undefined ? 'GET' : 'POST') => {
    const response = await fetch(`${origin}${path}`, {
      method,
      headers: { ...auth, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    if (!response.ok) throw new Error(`${method} ${path} → ${response.status}: ${await response.text()}`)
    return response.json() as Promise<unknown>
  }

  const end = async (signal: 'SIGTERM' | 'SIGKILL' = 'SIGTERM') => {
    if (child.exitCode !== null || child.signalCode !== null) return
    const ended = new Promise((done) => child.once('exit', done))
    // A stopped process would not see the SIGTERM.
    child.kill('SIGCONT')
    child.kill(signal)
    const timer = setTimeout(() => child.kill('SIGKILL'), 30_000)
    await ended
    clearTimeout(timer)
  }

  return {
    port,
    origin,
    control,
    requests: async () => ((await control('/__test/requests')) as LoggedRequest[]).filter((r) => !r.path.startsWith('/__test/')),
    blueprint,
    restart: async ({ abrupt = false, whileDown } = {}) => {
      await end(abrupt ? 'SIGKILL' : 'SIGTERM')
      try {
        await whileDown?.()
      } finally {
        // Up again even when what ran meanwhile failed, for the file's later tests.
        child = launch(port)
        await waitForListening(child, deadlineMs)
      }
    },
    signal: (name) => {
      child.kill(name)
    },
    stop: async () => {
      await end()
      await rm(home, { recursive: true, force: true })
    },
  }
}

/** A test file's own stand-in runtime and browser, started together before its first test and
 *  stopped after its last. With `reseed`, every test starts on the runtime's seeded state with no
 *  overrides. The fields are set once the file's `beforeAll` has run. */
export function runtimeAndBrowserForFile(
  options: (RuntimeOptions & { reseed?: boolean }) | (() => Promise<RuntimeOptions>) = {},
): {
  runtime: Runtime
  browser: Browser
} {
  const reseed = typeof options === 'function' ? false : options.reseed
  const files = {} as { runtime: Runtime; browser: Browser }
  beforeAll(async () => {
    // Options given as a function are made first (a target folder the runtime serves).
    const runtimeOptions: RuntimeOptions & { reseed?: boolean } = { ...(typeof options === 'function' ? await options() : options) }
    delete runtimeOptions.reseed
    ;[files.runtime, files.browser] = await Promise.all([startRuntime(runtimeOptions), launchBrowser()])
  })
  afterAll(async () => {
    await files.browser?.close()
    await files.runtime?.stop()
  })
  if (reseed)
    beforeEach(async () => {
      await files.runtime.control('/__test/reset', {})
      await files.runtime.control('/__test/overrides', undefined, 'DELETE')
    })
  return files
}

/** A test file's own browser, for a file whose tests start runtimes of their own. */
export function browserForFile(): { browser: Browser } {
  const files = {} as { browser: Browser }
  beforeAll(async () => {
    files.browser = await launchBrowser()
  })
  afterAll(async () => {
    await files.browser?.close()
  })
  return files
}

/**
 * Holds the page's requests to the path in the browser until `release` (then they go to the
 * runtime as usual), so a test sees a state that lasts while a read is out however slowly it
 * looks. The page's own time-out still runs meanwhile, so release soon after the check.
 * While any route is set the browser driver answers the page's CORS preflights itself and lets
 * them pass, so a page held this way must not frame anything whose refused preflight a test
 * relies on.
 */
export async function holdRequests(page: Page, path: string): Promise<{ release: () => Promise<void> }> {
  let release!: () => void
  const released = new Promise<void>((done) => (release = done))
  const matches = (url: URL) => url.pathname === path
  await page.route(matches, async (route) => {
    await released
    await route.fallback()
  })
  return {
    release: async () => {
      release()
      await page.unroute(matches)
    },
  }
}

/** Waits until the page says its live updates are open: an event the runtime sends before that
 *  reaches no page. */
export async function liveUpdatesOpen(page: Page): Promise<void> {
  await expect.poll(() => page.getByTestId('runtime-status-summary').textContent()).toMatch(/Live updates/)
}

/** The host name that tests map to 127.0.0.1, so the page is not a loopback page. */
export const remoteHost = 'corvane.test'

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // playwright-core gives every launch a fresh temporary user-data-dir of its own.
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=MAP ${remoteHost} 127.0.0.1`,
    ],
  })
}

export interface PageOptions {
  width?: number
  height?: number
  reducedMotion?: 'reduce' | 'no-preference'
}

export async function openContext(browser: Browser, options: PageOptions = {}): Promise<BrowserContext> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1280, height: options.height ?? 800 },
    timezoneId: pinnedTimeZone,
    locale: pinnedLocale,
    reducedMotion: options.reducedMotion ?? 'no-preference',
  })
  await context.clock.install({ time: pinnedTime })
  context.setDefaultTimeout(deadlineMs)
  trackRequests(context)
  return context
}

interface Exchange {
  request: Request
  path: string
  done: boolean
}
const exchanges = new WeakMap<BrowserContext, Exchange[]>()

/** Keeps every request a context's pages send (event streams aside) and whether it has ended. */
function trackRequests(context: BrowserContext) {
  const list: Exchange[] = []
  exchanges.set(context, list)
  context.on('request', (request) => {
    if (request.resourceType() !== 'eventsource') list.push({ request, path: new URL(request.url()).pathname, done: false })
  })
  const ended = (request: Request) => {
    const exchange = list.find((e) => e.request === request)
    if (exchange) exchange.done = true
  }
  context.on('requestfinished', ended)
  context.on('requestfailed', ended)
}

/** How many requests the page's context has sent to the path (all paths without one). */
export function sentCount(page: Page, path?: string): number {
  return (exchanges.get(page.context()) ?? []).filter((e) => path === undefined || e.path === path).length
}

/**
 * Waits until the page has sent at least `atLeast` requests to the path (all paths without
 * one) and every one of them has its whole answer, then until the page has handled what came
 * in: a test that checks that nothing changed through a read waits here for the read, not for
 * a time.
 */
export async function settled(page: Page, path?: string, atLeast = 0): Promise<void> {
  const list = () => (exchanges.get(page.context()) ?? []).filter((e) => path === undefined || e.path === path)
  const started = Date.now()
  while (list().length < atLeast || list().some((e) => !e.done)) {
    if (Date.now() - started > deadlineMs) {
      const open = list().filter((e) => !e.done).map((e) => e.path)
      throw new Error(`requests to ${path ?? 'any path'} did not settle within ${deadlineMs} ms: ${list().length} of ${atLeast} sent, still open: ${open.join(', ') || 'none'}`)
    }
    await new Promise((done) => setTimeout(done, 25))
  }
  // Answers are read and applied over a few tasks of the page; message hops are not timers, so
  // they pass whether or not the page's clock runs.
  await page.evaluate(async () => {
    for (let hop = 0; hop < 5; hop++)
      await new Promise<void>((done) => {
        const channel = new MessageChannel()
        channel.port1.onmessage = () => done()
        channel.port2.postMessage(null)
      })
  })
}

export async function openPage(browser: Browser, url: string, options: PageOptions = {}): Promise<Page> {
  const context = await openContext(browser, options)
  const page = await context.newPage()
  await page.goto(url)
  return page
}

/** A page whose onboarding is already finished, so routes show their own screens. */
export async function openOnboardedPage(browser: Browser, origin: string, hash: string, options: PageOptions = {}) {
  const context = await openContext(browser, options)
  await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
  const page = await context.newPage()
  await page.goto(`${origin}/${hash}`)
  return page
}

export async function screenshot(page: Page, name: string): Promise<string> {
  await mkdir(screenshotDir, { recursive: true })
  const path = join(screenshotDir, `${name}.png`)
  await page.screenshot({ path, fullPage: false })
  return path
}

/** Records every text the live announcer shows, in order, into window.__announced. */
export async function recordAnnouncements(context: BrowserContext): Promise<void> {
  await context.addInitScript(() => {
    const seen: string[] = []
    ;(window as unknown as { __announced: string[] }).__announced = seen
    new MutationObserver(() => {
      const text = document.querySelector('[data-testid="live-announcer"]')?.textContent ?? ''
      if (text && seen[seen.length - 1] !== text) seen.push(text)
    }).observe(document, { subtree: true, childList: true, characterData: true })
  })
}

export function announcements(page: Page): Promise<string[]> {
  return page.evaluate(() => [...(window as unknown as { __announced: string[] }).__announced])
}

/** The JSON bodies of every resume the page sends, as they are sent. */
export function resumeBodies(page: Page): unknown[] {
  const bodies: unknown[] = []
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().includes('/resume/')) bodies.push(JSON.parse(r.postData() ?? 'null'))
  })
  return bodies
}
