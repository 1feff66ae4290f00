// Writes go to a temporary file beside the target, which is flushed to the disk, renamed over
// the target, and then the folder is flushed too: whether the runtime is killed or the machine
// loses power, the file is afterwards either the old one or the new one, whole.
import { randomBytes } from 'node:crypto'
import { open, readdir, rename, rm } from 'node:fs/promises'
import { dirname, join, basename } from 'node:path'
import { messageOf, report } from '../diagnostics.js'
import { makeFolder } from './make-folder.js'
import { StorageError } from './storage-error.js'

const tempName = (path: string, tag: string) => `.${basename(path)}.${tag}.tmp`

// A failure is a StorageError that says what the folder lacks (space, write access).
export async function writeFileAtomic(path: string, data: string | Buffer, mode = 0o644): Promise<void> {
  const dir = dirname(path)
  const temp = join(dir, tempName(path, randomBytes(6).toString('hex')))
  try {
    const made = await makeFolder(dir)
    if (made !== undefined) await syncFolder(dirname(made))
    const file = await open(temp, 'wx', mode)
    try {
      await file.writeFile(data)
      await file.sync()
    } finally {
      await file.close()
    }
    await rename(temp, path)
  } catch (err) {
    await rm(temp, { force: true }).catch(() => undefined)
    throw StorageError.from(path, err)
  }
  // Once renamed, the new file is the one every reader gets; a folder that cannot be flushed
  // only leaves it less sure to outlast a power cut.
  await syncFolder(dir).catch((err: unknown) => report(`cannot flush the folder ${dir}: ${messageOf(err)}`))
}

async function syncFolder(dir: string): Promise<void> {
  const folder = await open(dir, 'r')
  try {
    await folder.sync()
  } finally {
    await folder.close()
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
