// Heavy CI output against a real stand-in (build it first: npm run build -w packages/runtime).
// For each step it prints the attempt's wall time, the slowest read of the attempt or its log
// made while the step ran, the size of attempts.json, and how long the next start takes.
//
//   node packages/runtime/bench/ci-output.mjs [MiB]      (default 16)
import { mkdtemp, mkdir, rm, stat, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ciOf, startStandIn } from './stand-in.mjs'

const mib = Number(process.argv[2] ?? 16)
const bytes = mib * 1024 * 1024

const cases = [
  [`${mib} MiB in short lines`, `yes 'a line of output from a test runner' | head -c ${bytes}`],
  [`one ${mib} MiB line`, `head -c ${bytes} /dev/zero | tr '\\0' x`],
]

async function timed(url, init) {
  const t = performance.now()
  const res = await fetch(url, init)
  const json = await res.json()
  return { json, ms: performance.now() - t }
}

const ms = (n) => `${Math.round(n)} ms`

for (const [name, command] of cases) {
  const base = await mkdtemp(join(tmpdir(), 'corvane-bench-'))
  const blueprint = join(base, 'bp')
  const target = join(base, 'target')
  await mkdir(target, { recursive: true })
  await writeFile(join(target, 'corvane.ci.yaml'), `jobs:\n  main:\n    steps:\n      - run: ${JSON.stringify(command)}\n`)
  const rt = await startStandIn(blueprint, target)
  const { q, startAttempt } = await ciOf(rt, blueprint)
  const began = performance.now()
  const attemptId = await startAttempt()
  // Reads the way the attempt screen does (attempt, then the newest log page), back to back.
  let slowest = 0
  let reads = 0
  let attempt
  for (;;) {
    const a = await timed(`${rt.url}/ci/runs/${attemptId}?${q}`)
    attempt = a.json
    const job = attempt.jobs[0]
    const log = await timed(`${rt.url}/ci/runs/${attemptId}/jobs/${job.jobAttemptId}/logs?${q}&limit=32768&cursor=${Math.max(0, Number(job.lastLogCursor) - 50)}`)
    slowest = Math.max(slowest, a.ms, log.ms)
    reads += 2
    if (attempt.state !== 'queued' && attempt.state !== 'running') break
  }
  const wall = performance.now() - began
  await rt.stop()
  const stored = (await stat(join(blueprint, '.corvane', 'ci', 'attempts.json'))).size
  const again = await startStandIn(blueprint, target)
  await again.stop()
  console.log(
    `${name}: ${attempt.state}, attempt ${ms(wall)} (runtime's own account ${ms(Date.parse(attempt.endedAt) - Date.parse(attempt.startedAt))}), ` +
      `slowest of ${reads} reads ${ms(slowest)}, attempts.json ${(stored / 1024).toFixed(0)} KiB, first start ${ms(rt.startMs)}, next start ${ms(again.startMs)}`,
  )
  await rm(base, { recursive: true, force: true })
}
