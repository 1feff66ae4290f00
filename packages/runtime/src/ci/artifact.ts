// An upload step's file, recorded as the job's artifact by its size and digest. The file is
// read as a stream, so an artifact of any size costs the same memory, and a cancel stops the
// read where it is.
import { createHash } from 'node:crypto'
import { createReadStream } from 'node:fs'
import { realpath, stat } from 'node:fs/promises'
import { resolve, sep } from 'node:path'
import type { CiArtifact } from './wire.js'

// Only a regular file inside the project is recorded; null when there is none.
export async function collectArtifact(
  projectRoot: string,
  spec: { name: string; path: string },
  artifactId: string,
  signal: AbortSignal,
): Promise<CiArtifact | null> {
  const root = await realpath(projectRoot)
  const file = await realpath(resolve(root, spec.path)).catch(() => null)
  if (file === null || !file.startsWith(root + sep)) return null
  const info = await stat(file).catch(() => null)
  if (info === null || !info.isFile()) return null
  const hash = createHash('sha256')
  let sizeBytes = 0
  for await (const chunk of createReadStream(file, { signal, highWaterMark: 1024 * 1024 }) as AsyncIterable<Buffer>) {
    hash.update(chunk)
    sizeBytes += chunk.length
  }
  return { artifactId, name: spec.name, sizeBytes, digest: `sha256:${hash.digest('hex')}` }
}
