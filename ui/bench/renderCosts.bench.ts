// @vitest-environment node
// Prints what the Markdown renderer and the log view's line bound cost in Chromium on large
// inputs. Figures only, no pass or fail: run `npm run bench -w ui` after `npm run build -w packages/runtime`.
import { rm } from 'node:fs/promises'
import { mkdtemp } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import tailwindcss from '@tailwindcss/vite'
import vue from '@vitejs/plugin-vue'
import { build } from 'vite'
import { it } from 'vitest'
import { launchBrowser, openContext, startRuntime } from '../tests/browser/harness'

const bodies: [string, string][] = [
  ['50,000 lines of prose', Array.from({ length: 50_000 }, (_, i) => `line ${i} with *some* text and \`code\``).join('\n')],
  [
    '1,000×50 table',
    [
      '|' + Array.from({ length: 50 }, (_, c) => ` h${c} `).join('|') + '|',
      '|' + Array.from({ length: 50 }, () => '---').join('|') + '|',
      ...Array.from({ length: 1_000 }, (_, r) => '|' + Array.from({ length: 50 }, (_, c) => ` ${r}.${c} `).join('|') + '|'),
    ].join('\n'),
  ],
  ['128 KiB of dense mixed Markdown (the size bound)', mixed(128 * 1024)],
  ['1 MiB of dense mixed Markdown (declined)', mixed(1024 * 1024)],
  ['quotes nested 32 deep, 128 KiB', nested(32, 128 * 1024)],
  ['5,000 nested quotes (declined)', '>'.repeat(5_000) + ' deep'],
]

function mixed(size: number): string {
  const block = '## Heading\n\nA paragraph with **bold**, _emphasis_, a [link](https://example.org) and `code`.\n\n- one\n- two\n  - nested\n\n> quoted\n\n```ts\nconst x = 1\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n'
  return block.repeat(Math.ceil(size / block.length)).slice(0, size)
}

function nested(depth: number, size: number): string {
  const line = '> '.repeat(depth) + 'deep text\n'
  return line.repeat(Math.floor(size / line.length))
}

const mib = (text: string) => (text.length / 1024 / 1024).toFixed(2)

it('render costs', async () => {
  const dist = await mkdtemp(join(tmpdir(), 'corvane-bench-'))
  await build({
    configFile: false,
    logLevel: 'silent',
    root: join(dirname(fileURLToPath(import.meta.url)), 'page'),
    plugins: [vue(), tailwindcss()],
    build: { outDir: dist, emptyOutDir: true },
  })
  const [runtime, browser] = await Promise.all([startRuntime({ dist }), launchBrowser()])
  try {
    const context = await openContext(browser)
    const page = await context.newPage()
    await page.goto(runtime.origin + '/')
    await page.waitForFunction(() => 'bench' in window)
    // A fixed amount of work, to read the other figures against on a busy machine.
    const reference = await page.evaluate(() => {
      const t = performance.now()
      let x = 0
      for (let i = 0; i < 1e8; i++) x += i % 7
      return performance.now() - t + (x < 0 ? 1 : 0)
    })
    const rows: string[] = [`reference loop: ${reference.toFixed(0)} ms`, '', 'body | size (MiB) | result | render ms | into the page ms']
    for (const [name, text] of bodies) {
      // The best of three: the machine is shared.
      let best = { parse: Infinity, show: Infinity, kind: '' }
      for (let i = 0; i < 3; i++) {
        const r = await page.evaluate((t) => (window as never as { bench: { markdown: (t: string) => typeof best } }).bench.markdown(t), text)
        if (r.parse + r.show < best.parse + best.show) best = r
      }
      rows.push(`${name} | ${mib(text)} | ${best.kind} | ${best.parse.toFixed(0)} | ${best.show.toFixed(0)}`)
    }
    // A body that costs the parser many seconds, beside a benign one of the same size: parsed on
    // the page (where no worker runs, and as every body was before) and in the worker, where
    // the page stands still only to sanitise and lay out the result. Once each: the slow body
    // takes tens of seconds on the page.
    rows.push('', 'body (117 KiB) | parsed | shown as | shown after ms | page held ms')
    const n = Math.floor((117 * 1024) / 6)
    for (const [name, text] of [
      ['nested emphasis', '*a '.repeat(n) + 'a* '.repeat(n)],
      ['benign prose', 'A line of plain prose with *some* emphasis and `code`.\n\n'.repeat(Math.ceil((117 * 1024) / 56)).slice(0, 117 * 1024)],
    ] as const) {
      type Timed = { parse: number; show: number; kind: string; held?: number }
      type Bench = { bench: { markdown: (t: string) => Timed; markdownOffPage: (t: string) => Promise<Timed> } }
      const onPage = await page.evaluate((t) => (window as never as Bench).bench.markdown(t), text).catch(() => null)
      const off = await page.evaluate((t) => (window as never as Bench).bench.markdownOffPage(t), text)
      if (onPage) rows.push(`${name} | on the page | ${onPage.kind} | ${(onPage.parse + onPage.show).toFixed(0)} | ${(onPage.parse + onPage.show).toFixed(0)}`)
      rows.push(`${name} | in the worker | ${off.kind} | ${(off.parse + off.show).toFixed(0)} | ${(off.held ?? 0).toFixed(0)}`)
    }
    rows.push('', 'log page | line (MiB) | bound ms | into the page ms')
    for (const [name, size, bounded] of [
      ['one 16 MiB line, bounded', 16, true],
      ['one 1 MiB line, whole (for comparison)', 1, false],
    ] as const) {
      const r = await page.evaluate(
        ([n, b]) => (window as never as { bench: { logPage: (t: string, b: boolean) => { bound: number; show: number } } }).bench.logPage('y'.repeat(n * 1024 * 1024), b),
        [size, bounded] as const,
      )
      rows.push(`${name} | ${size} | ${r.bound.toFixed(1)} | ${r.show.toFixed(0)}`)
    }
    console.log(rows.join('\n'))
  } finally {
    await browser.close()
    await runtime.stop()
    await rm(dist, { recursive: true, force: true })
  }
}, 600_000)
