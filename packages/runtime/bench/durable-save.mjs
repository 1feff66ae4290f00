// What a save costs now that it is flushed (build first: npm run build -w packages/runtime).
// Times the runtime's save of one file at the sizes its files have (a state of a few plans, a
// large state, a CI history at its bounds) beside the same save without the two flushes, in
// rounds that alternate between the two, on the disk that holds the temporary folder.
//
//   node packages/runtime/bench/durable-save.mjs [rounds]      (default 40)
import { randomBytes } from 'node:crypto'
import { mkdtemp, rename, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { writeFileAtomic } from '../dist/state/atomic-file.js'

const rounds = Number(process.argv[2] ?? 40)
const sizes = [['state, 16 KiB', 16 * 1024], ['state, 1 MiB', 1024 * 1024], ['CI history, 8 MiB', 8 * 1024 * 1024]]

async function unflushed(path, data) {
  const temp = join(path, '..', `.unflushed.${randomBytes(6).toString('hex')}.tmp`)
  await writeFile(temp, data)
  await rename(temp, path)
}

const dir = await mkdtemp(join(tmpdir(), 'corvane-save-'))
const quantile = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(q * list.length))]
try {
  for (const [what, size] of sizes) {
    const data = randomBytes(size / 2).toString('hex')
    const times = { flushed: [], unflushed: [] }
    for (let i = 0; i < rounds; i++) {
      for (const [kind, save] of [['flushed', writeFileAtomic], ['unflushed', unflushed]]) {
        const began = performance.now()
        await save(join(dir, `${kind}.json`), data)
        times[kind].push(performance.now() - began)
      }
    }
    const line = (kind) => `${quantile(times[kind], 0.5).toFixed(1)} ms median, ${quantile(times[kind], 0.9).toFixed(1)} ms p90`
    console.log(`${what}: flushed ${line('flushed')}; without the flushes ${line('unflushed')}`)
  }
} finally {
  await rm(dir, { recursive: true, force: true })
}
