// `init <dir> [--force]`: lays out a fresh blueprint folder.
import { existsSync } from 'node:fs'
import { rm } from 'node:fs/promises'
import { basename, resolve } from 'node:path'
import { writeFileAtomic } from '../state/atomic-file.js'
import { makeFolder } from '../state/make-folder.js'
import { blueprintLayout } from './layout.js'
import { lockHolder } from './lock.js'

export type InitResult = { ok: true; root: string } | { ok: false; error: string }

export async function initBlueprint(dir: string, force: boolean): Promise<InitResult> {
  const root = resolve(dir)
  const layout = blueprintLayout(root)
  // Starting afresh under a running runtime would pull its state from under it; --force would
  // not help, so this comes first.
  const holder = lockHolder(layout.lock)
  if (holder !== null) {
    return { ok: false, error: `the blueprint ${root} is in use by another runtime (pid ${holder}); stop that runtime, then run init again` }
  }
  // A folder a runtime has already worked in counts too, even without a manifest.
  if ((existsSync(layout.manifest) || existsSync(layout.stateFile)) && !force) {
    return { ok: false, error: `${root} already holds a blueprint; pass --force to start it afresh` }
  }
  try {
    // A forced init starts the crew over but keeps the user's own files.
    await rm(layout.stateDir, { recursive: true, force: true })
    await makeFolder(layout.haltsDir)
    const manifest = [
      `name: ${JSON.stringify(basename(root) || 'blueprint')}`,
      `created_at: ${new Date().toISOString()}`,
      'description: A Corvane blueprint. The crew keeps its state in .corvane/.',
      '',
    ].join('\n')
    await writeFileAtomic(layout.manifest, manifest)
    return { ok: true, root }
  } catch (err) {
    return { ok: false, error: `cannot lay out ${root}: ${(err as Error).message}` }
  }
}
