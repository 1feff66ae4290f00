// Makes a folder and the folders above it. Node's recursive mkdir reports ENOENT for the last
// folder when one above it could not be made (a read-only or full disk); making the first
// missing one on its own then tells the real cause.
import { existsSync } from 'node:fs'
import { mkdir } from 'node:fs/promises'
import { dirname } from 'node:path'

// The first folder made, as mkdir's recursive form gives it (undefined when all were there).
export async function makeFolder(dir: string): Promise<string | undefined> {
  try {
    return await mkdir(dir, { recursive: true })
  } catch (err) {
    if ((err as NodeJS.ErrnoException).code !== 'ENOENT') throw err
    let missing = dir
    while (dirname(missing) !== missing && !existsSync(dirname(missing))) missing = dirname(missing)
    await mkdir(missing)
    throw err
  }
}
