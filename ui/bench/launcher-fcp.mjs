#!/usr/bin/env node
// The launcher's first contentful paint in Debian's Chromium against the stand-in runtime on
// loopback, as it is and with every sprite sheet (*.png) request blocked, in paired rounds.
// A benchmark: it prints figures and asserts nothing.
//
//   node ui/bench/launcher-fcp.mjs [ROUNDS] [UI_DIST]
//
// Needs the built interface (npm run build -w ui) and runtime (npm run build -w packages/runtime).
import { spawn, spawnSync } from 'node:child_process'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const runtimeBin = join(uiRoot, '../packages/runtime/dist/bin.js')
const rounds = Number(process.argv[2] ?? 10)
const dist = resolve(process.argv[3] ?? join(uiRoot, 'dist'))

const home = await mkdtemp(join(tmpdir(), 'corvane-fcp-'))
const blueprint = join(home, 'blueprint')
spawnSync(process.execPath, [runtimeBin, 'init', blueprint], { stdio: 'ignore' })
const runtime = spawn(process.execPath, [runtimeBin, 'run', '--blueprint', blueprint], {
  env: { ...process.env, CORVANE_RUNTIME_PORT: '0', CORVANE_UI_DIST: dist, CORVANE_TEST_CONTROLS: '1', CORVANE_SIM_SPEED: '0' },
  stdio: ['ignore', 'pipe', 'inherit'],
})
const origin = await new Promise((done, fail) => {
  let out = ''
  runtime.stdout.on('data', (chunk) => {
    out += chunk
    const m = /listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(out)
    if (m) done(m[1])
  })
  runtime.once('exit', (code) => fail(new Error(`runtime exited with ${code}`)))
})
// No plan in flight: the launcher shows its entry shell, Tobrel and the eight of the crew.
await fetch(`${origin}/__test/overrides`, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ method: 'GET', path: '/plans', status: 200, body: [] }),
})

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
})

async function paint(blockSheets) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await context.addInitScript(() => localStorage.setItem('corvane.onboarded', 'true'))
  const page = await context.newPage()
  // Blocked in the network layer: a route would intercept every request and slow them all.
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  if (blockSheets) await cdp.send('Network.setBlockedURLs', { urls: ['*.png'] })
  await page.goto(`${origin}/#/`)
  const fcp = await page.evaluate(
    () =>
      new Promise((done) => {
        const seen = () => performance.getEntriesByName('first-contentful-paint')[0]
        if (seen()) return done(seen().startTime)
        new PerformanceObserver(() => seen() && done(seen().startTime)).observe({ type: 'paint', buffered: true })
      }),
  )
  await context.close()
  return fcp / 1000
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
const f = (s) => s.toFixed(3)

try {
  await paint(false) // warm the server's and the disk's caches
  const asIs = []
  const blocked = []
  for (let i = 0; i < rounds; i++) {
    // Paired: each round measures both, in alternating order.
    if (i % 2 === 0) {
      asIs.push(await paint(false))
      blocked.push(await paint(true))
    } else {
      blocked.push(await paint(true))
      asIs.push(await paint(false))
    }
    console.log(`round ${i + 1}: fcp ${f(asIs[i])} s, sheets blocked ${f(blocked[i])} s, added ${f(asIs[i] - blocked[i])} s`)
  }
  const added = asIs.map((x, i) => x - blocked[i])
  console.log(`fcp (median of ${rounds}): ${f(median(asIs))} s as is, ${f(median(blocked))} s with sheets blocked`)
  console.log(`sheets add: median ${f(median(added))} s, worst ${f(Math.max(...added))} s (goal: at most 0.200 s)`)
} finally {
  await browser.close()
  const ended = new Promise((done) => runtime.once('exit', done))
  runtime.kill('SIGTERM')
  await ended
  await rm(home, { recursive: true, force: true })
}
