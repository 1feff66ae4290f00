// Writes go to a temporary file beside the target and are renamed over it, so
// a crash mid-write never leaves a truncated state file.
import { randomBytes } from 'node:crypto'
import { mkdir, readdir, rename, rm, writeFile } from 'node:fs/promises'
import { dirname, join, basename } from 'node:path'
import { StorageError } from './storage-error.js'

const tempName = (path: string, tag: string) => `.${basename(path)}.${tag}.tmp`

// A failure is a StorageError that says what the folder lacks (space, write access).
export async function writeFileAtomic(path: string, data: string | Buffer, mode = 0o644): Promise<void> {
  const temp = join(dirname(path), tempName(path, randomBytes(6).toString('hex')))
  try {
    await mkdir(dirname(path), { recursive: true })
    await writeFile(temp, data, { mode })
    await rename(temp, path)
  } catch (err) {
    await rm(temp, { force: true }).catch(() => undefined)
    throw StorageError.from(path, err)
  }
}

// A run killed between the write and the rename leaves its temporary file behind; the next
// owner of path removes it. Returns the names removed.
export function removeLeftoverTemps(path: string): Promise<string[]> {
  return removeTempsIn(dirname(path), (target) => target === basename(path))
}

// The temporary files in dir of every target that `owned` accepts.
export async function removeTempsIn(dir: string, owned: (target: string) => boolean): Promise<string[]> {
  let names: string[]
  try {
    names = await readdir(dir)
  } catch {
    return []
  }
  const leftovers = names.filter((name) => {
    const m = /^\.(.+)\.[0-9a-f]{12}\.tmp$/.exec(name)
    return m !== null && owned(m[1])
  })
  await Promise.all(leftovers.map((name) => rm(join(dir, name), { force: true })))
  return leftovers
}
