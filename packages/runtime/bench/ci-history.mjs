// What a long CI history costs (build first: npm run build -w packages/runtime). Two blueprints
// run 30 and 300 attempts of 3,000 lines each; then, side by side, each is started again and
// runs one more attempt while /status is read back to back, three rounds. Prints for each: the start's time
// until it listens, the longest /status wait during the attempt, the runtime's memory (RSS)
// after it, the size and time of the /ci/runs answer, and the size of attempts.json.
//
//   node packages/runtime/bench/ci-history.mjs [attempts...]      (default 30 300)
import { mkdtemp, mkdir, readFile, rm, stat, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ciOf, startStandIn } from './stand-in.mjs'

const counts = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [30, 300]
// About 55 bytes of attempts.json a line, as a test runner's output comes.
const step = "seq -f 'test %g of the suite passed' 3000"
const rounds = 3

async function start(blueprint, target) {
  const { child, url, startMs, stop } = await startStandIn(blueprint, target)
  const { q, startAttempt } = await ciOf({ url }, blueprint)
  const rss = async () => Number(/VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${child.pid}/status`, 'utf8'))[1]) / 1024
  const attempt = async () => {
    const attemptId = await startAttempt()
    for (;;) {
      const a = await (await fetch(`${url}/ci/runs/${attemptId}?${q}`)).json()
      if (a.state !== 'queued' && a.state !== 'running') return a
      await new Promise((r) => setTimeout(r, 20))
    }
  }
  return { url, q, startMs, rss, attempt, stop }
}

const sides = []
for (const count of counts) {
  const base = await mkdtemp(join(tmpdir(), 'corvane-history-'))
  const target = join(base, 'target')
  await mkdir(target, { recursive: true })
  await writeFile(join(target, 'corvane.ci.yaml'), `jobs:\n  main:\n    steps:\n      - run: ${JSON.stringify(step)}\n`)
  sides.push({ count, base, blueprint: join(base, 'bp'), target })
}
// The histories fill side by side.
await Promise.all(
  sides.map(async (side) => {
    const rt = await start(side.blueprint, side.target)
    for (let i = 0; i < side.count; i++) await rt.attempt()
    await rt.stop()
  }),
)
// Rounds alternate between the sides, so the machine's load falls on both alike.
for (let round = 1; round <= rounds; round++) for (const side of sides) {
  const rt = await start(side.blueprint, side.target)
  let longest = 0
  let done = false
  const during = rt.attempt().then(() => (done = true))
  while (!done) {
    const t = performance.now()
    await (await fetch(`${rt.url}/status`)).json()
    longest = Math.max(longest, performance.now() - t)
  }
  await during
  const t = performance.now()
  const runs = await (await fetch(`${rt.url}/ci/runs?${rt.q}`)).text()
  const runsMs = performance.now() - t
  const rss = await rt.rss()
  await rt.stop()
  const file = (await stat(join(side.blueprint, '.corvane', 'ci', 'attempts.json'))).size
  console.log(
    `round ${round}, ${side.count} attempts: start ${Math.round(rt.startMs)} ms, longest /status wait ${Math.round(longest)} ms, ` +
      `memory ${Math.round(rss)} MiB, /ci/runs ${JSON.parse(runs).length} attempts in ${(runs.length / 1024).toFixed(0)} KiB (${Math.round(runsMs)} ms), ` +
      `attempts.json ${(file / 1024 / 1024).toFixed(1)} MiB`,
  )
}
for (const side of sides) await rm(side.base, { recursive: true, force: true })
