// What a local run would see of the project: its files and, when it is a git
// checkout, the commit it stands on.
import { createHash } from 'node:crypto'
import { createReadStream, existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { maxListedFiles, skippedDirs, type TargetFolder } from '../target/folder.js'

export interface SnapshotScope {
  commitSha: string | null
  includesWorkingChanges: boolean
  digest: string
  includedPaths: string[]
  excludedPaths: string[]
}

// A file written this close to the walk can be written again with the same size within one
// tick of the file system's coarse clock, times unchanged; its content counts as well.
const racyWindowNs = 2_000_000_000n

// The digest covers every file a run sees (the listing stops at its cap; the digest does not),
// each by its path, size, times and inode, so any edit makes a new digest.
export async function snapshotOf(folder: TargetFolder): Promise<SnapshotScope> {
  const hash = createHash('sha256')
  const includedPaths: string[] = []
  const racySince = BigInt(Date.now()) * 1_000_000n - racyWindowNs
  for await (const { path, info } of folder.files()) {
    if (includedPaths.length < maxListedFiles) includedPaths.push(path)
    hash.update(`${path}\0${info.size}\0${info.mtimeNs}\0${info.ctimeNs}\0${info.ino}\0`)
    if (info.mtimeNs >= racySince || info.ctimeNs >= racySince) hash.update(await contentDigest(join(folder.root, path)))
    hash.update('\n')
  }
  return {
    commitSha: await headCommit(folder.root),
    // The stand-in always runs in the working tree as it is.
    includesWorkingChanges: true,
    digest: hash.digest('hex'),
    includedPaths,
    excludedPaths: skippedDirs.filter((d) => existsSync(join(folder.root, d))),
  }
}

async function contentDigest(file: string): Promise<string> {
  const hash = createHash('sha256')
  try {
    for await (const chunk of createReadStream(file)) hash.update(chunk as Buffer)
    return hash.digest('hex')
  } catch {
    return 'unreadable'
  }
}

async function headCommit(root: string): Promise<string | null> {
  const git = join(root, '.git')
  const head = (await readFile(join(git, 'HEAD'), 'utf8').catch(() => '')).trim()
  if (/^[0-9a-f]{40}$/.test(head)) return head
  const m = /^ref: (refs\/[\w./-]+)$/.exec(head)
  if (m === null || m[1].includes('..')) return null
  const loose = (await readFile(join(git, m[1]), 'utf8').catch(() => '')).trim()
  if (/^[0-9a-f]{40}$/.test(loose)) return loose
  const packed = await readFile(join(git, 'packed-refs'), 'utf8').catch(() => '')
  for (const line of packed.split('\n')) {
    const [sha, ref] = line.trim().split(' ')
    if (ref === m[1] && /^[0-9a-f]{40}$/.test(sha)) return sha
  }
  return null
}
