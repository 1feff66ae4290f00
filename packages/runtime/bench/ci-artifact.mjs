// Large artifacts against a real stand-in (build it first: npm run build -w packages/runtime).
// For each size, one attempt uploads a file of that size (sparse, so the disk is not filled);
// prints the attempt's outcome, its wall time and the stand-in's peak memory (VmHWM) over it.
//
//   node packages/runtime/bench/ci-artifact.mjs [GB...]      (default 1.5 2.6)
import { mkdtemp, mkdir, open, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ciOf, startStandIn } from './stand-in.mjs'

const sizes = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [1.5, 2.6]
const workflow = `name: Upload
on: push
jobs:
  upload:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/upload-artifact@v4
        with:
          name: big
          path: big.bin
`
const peakMiB = async (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(await readFile(`/proc/${pid}/status`, 'utf8'))[1]) / 1024

for (const gb of sizes) {
  const base = await mkdtemp(join(tmpdir(), 'corvane-bench-'))
  const blueprint = join(base, 'bp')
  const target = join(base, 'target')
  await mkdir(join(target, '.github', 'workflows'), { recursive: true })
  await writeFile(join(target, '.github', 'workflows', 'upload.yml'), workflow)
  const file = await open(join(target, 'big.bin'), 'w')
  await file.truncate(Math.round(gb * 1e9))
  await file.close()
  const rt = await startStandIn(blueprint, target)
  const { q, startAttempt } = await ciOf(rt, blueprint, 'actions-upload')
  const before = await peakMiB(rt.child.pid)
  const began = performance.now()
  const attemptId = await startAttempt()
  let attempt
  for (;;) {
    // A stand-in that held its event loop for seconds may reset a kept-alive connection.
    attempt = await fetch(`${rt.url}/ci/runs/${attemptId}?${q}`).then((r) => r.json(), () => attempt)
    if (attempt !== undefined && attempt.state !== 'queued' && attempt.state !== 'running') break
    // An attempt that never ends (as one did) is reported after a minute instead.
    if (performance.now() - began > 60_000) break
    await new Promise((r) => setTimeout(r, 100))
  }
  const wall = performance.now() - began
  const peak = await peakMiB(rt.child.pid)
  await rt.stop()
  const recorded = attempt.jobs[0].artifacts[0]?.sizeBytes
  console.log(`${gb} GB: ${attempt.state}${recorded ? `, recorded ${recorded} bytes` : ''}, ${Math.round(wall)} ms, peak memory ${Math.round(before)} MiB before the attempt, ${Math.round(peak)} MiB after`)
  await rm(base, { recursive: true, force: true })
}
