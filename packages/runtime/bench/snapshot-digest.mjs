// The snapshot digest over large trees (build first: npm run build -w packages/runtime).
// Prints the time of one digest for each tree size, so its growth with the number of files shows.
//
//   node packages/runtime/bench/snapshot-digest.mjs [files...]      (default 5000 50000)
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { snapshotOf } from '../dist/ci/snapshot.js'
import { TargetFolder } from '../dist/target/folder.js'

const sizes = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [5000, 50000]

for (const count of sizes) {
  const root = await mkdtemp(join(tmpdir(), 'corvane-digest-'))
  // 100 files a folder, like a dependency tree or a build output.
  for (let d = 0; d < count / 100; d++) {
    const dir = join(root, 'build', `part-${d}`)
    await mkdir(dir, { recursive: true })
    await Promise.all(Array.from({ length: 100 }, (_, f) => writeFile(join(dir, `file-${f}.js`), `module.exports = ${d * 100 + f}\n`)))
  }
  const folder = await TargetFolder.open(root)
  // Files written in the last few ms are read twice; the figure of interest is a tree at rest.
  await new Promise((r) => setTimeout(r, 200))
  const runs = []
  for (let i = 0; i < 3; i++) {
    const began = performance.now()
    const snapshot = await snapshotOf(folder)
    runs.push(performance.now() - began)
    if (snapshot.includedPaths.length !== Math.min(count, 5000)) throw new Error('listing went wrong')
  }
  console.log(`${count} files: digest ${runs.map((ms) => `${Math.round(ms)} ms`).join(', ')} (${(Math.min(...runs) / count * 1000).toFixed(1)} µs a file at best)`)
  await rm(root, { recursive: true, force: true })
}
