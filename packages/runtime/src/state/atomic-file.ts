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
export async function removeLeftoverTemps(path: string): Promise<string[]> {
  const [before, after] = tempName(path, '\0').split('\0')
  const isTemp = (name: string) =>
    name.startsWith(before) && name.endsWith(after) && /^[0-9a-f]{12}$/.test(name.slice(before.length, -after.length))
  let names: string[]
  try {
    names = await readdir(dirname(path))
  } catch {
    return []
  }
  const leftovers = names.filter(isTemp)
  await Promise.all(leftovers.map((name) => rm(join(dirname(path), name), { force: true })))
  return leftovers
}
