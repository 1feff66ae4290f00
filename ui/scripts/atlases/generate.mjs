#!/usr/bin/env node
// Draws every sprite atlas (9 figures x 7 themes) into ui/src/assets/atlases as
// "<atlas>-<theme>.png". Runs before every `vite build`; the output is deterministic, so a
// stamp of the generator's own sources lets an unchanged set be kept as it is.
//
//   node scripts/atlases/generate.mjs [--out DIR] [--force]
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { availableParallelism } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads'
import { atlasIds, encodeAtlas } from './atlas.mjs'
import { themeNames } from './palettes.mjs'

const here = dirname(fileURLToPath(import.meta.url))
export const defaultOutDir = resolve(here, '../../src/assets/atlases')
const stampName = '.generator-stamp'

export const atlasPairs = atlasIds.flatMap((atlas) => themeNames.map((theme) => ({ atlas, theme })))

/** Hash of everything that decides the output: these sources and the encoder's version. */
export function generatorStamp() {
  const hash = createHash('sha256')
  for (const file of readdirSync(here).filter((f) => f.endsWith('.mjs')).sort()) {
    hash.update(file).update(readFileSync(join(here, file)))
  }
  const encoder = createRequire(import.meta.url)('pngjs/package.json')
  return hash.update(`pngjs@${encoder.version}`).digest('hex')
}

function writeAtomically(path, bytes) {
  const temporary = `${path}.tmp-${process.pid}`
  writeFileSync(temporary, bytes)
  renameSync(temporary, path)
}

function upToDate(outDir, stamp) {
  try {
    if (readFileSync(join(outDir, stampName), 'utf8') !== stamp) return false
  } catch {
    return false
  }
  return atlasPairs.every(({ atlas, theme }) => existsSync(join(outDir, `${atlas}-${theme}.png`)))
}

/** Draws the given pairs on up to `workers` threads. */
async function drawAll(outDir, pairs, workers) {
  const queue = [...pairs]
  const run = () =>
    new Promise((done, fail) => {
      const worker = new Worker(fileURLToPath(import.meta.url), { workerData: { outDir } })
      const next = () => {
        const job = queue.shift()
        if (job) worker.postMessage(job)
        else void worker.terminate().then(() => done())
      }
      worker.on('message', next)
      worker.on('error', fail)
      worker.on('exit', (code) => (code === 0 || code === 1 ? undefined : fail(new Error(`atlas worker exited with ${code}`))))
      next()
    })
  await Promise.all(Array.from({ length: Math.max(1, Math.min(workers, pairs.length)) }, run))
}

export async function generateAtlases({ outDir = defaultOutDir, force = false, workers } = {}) {
  const stamp = generatorStamp()
  if (!force && upToDate(outDir, stamp)) return { generated: 0, outDir }
  mkdirSync(outDir, { recursive: true })
  const threads = workers ?? Math.min(4, Math.max(1, availableParallelism() - 1))
  await drawAll(outDir, atlasPairs, threads)
  writeAtomically(join(outDir, stampName), stamp)
  return { generated: atlasPairs.length, outDir }
}

if (!isMainThread) {
  parentPort.on('message', ({ atlas, theme }) => {
    writeAtomically(join(workerData.outDir, `${atlas}-${theme}.png`), encodeAtlas(atlas, theme))
    parentPort.postMessage('done')
  })
} else if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2)
  const at = args.indexOf('--out')
  const outDir = at >= 0 && args[at + 1] ? resolve(args[at + 1]) : defaultOutDir
  const started = performance.now()
  const { generated } = await generateAtlases({ outDir, force: args.includes('--force') })
  const seconds = ((performance.now() - started) / 1000).toFixed(1)
  console.log(generated ? `atlases: drew ${generated} sprite sheets in ${seconds} s into ${outDir}` : `atlases: up to date in ${outDir}`)
}
