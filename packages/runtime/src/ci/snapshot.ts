// What a local run would see of the project: its files and, when it is a git
// checkout, the commit it stands on.
import { createHash } from 'node:crypto'
import { existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { maxListedFiles, unseenByRunsDirs, type TargetFolder, type Unreachable, type VisibleFile } from '../target/folder.js'

export interface SnapshotScope {
  commitSha: string | null
  includesWorkingChanges: boolean
  digest: string
  includedPaths: string[]
  excludedPaths: string[]
}

// File times come from a coarse clock (one tick is a few ms): a file written in the tick its
// stat was read in can be written again in that same tick, same size, times unchanged. Such a
// file is read again once the tick has passed; from then on any write gives it new times.
const tickNs = 50_000_000n

// The digest covers every file a run sees (the listing stops at its cap; the digest does not),
// each by its path, size, times and inode, so any edit makes a new digest. What could not be
// read counts by its path, and is handed back so that the attempt's log can name it.
export async function snapshotOf(folder: TargetFolder): Promise<SnapshotScope & { unreachable: Unreachable[] }> {
  const files: VisibleFile[] = []
  const unreachable: Unreachable[] = []
  for await (const file of folder.seenByRuns(unreachable)) files.push(file)
  for (let tries = 0; tries < 3; tries++) {
    const recent = BigInt(Date.now()) * 1_000_000n - tickNs
    const racy = files.filter(({ info }) => info.mtimeNs >= recent || info.ctimeNs >= recent)
    if (racy.length === 0) break
    await new Promise((done) => setTimeout(done, Number(tickNs / 1_000_000n)))
    for (const file of racy) file.info = folder.stat(file.path, 'runs') ?? file.info
  }
  const hash = createHash('sha256')
  for (const { path, info } of files) hash.update(`${path}\0${info.size}\0${info.mtimeNs}\0${info.ctimeNs}\0${info.ino}\n`)
  for (const { path, code } of unreachable) hash.update(`${path}\0${code}\n`)
  return {
    commitSha: await headCommit(folder.root),
    // The stand-in always runs in the working tree as it is.
    includesWorkingChanges: true,
    digest: hash.digest('hex'),
    includedPaths: files.slice(0, maxListedFiles).map((f) => f.path),
    excludedPaths: unseenByRunsDirs.filter((d) => existsSync(join(folder.root, d))),
    unreachable,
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
