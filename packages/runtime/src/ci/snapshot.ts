// What a local run would see of the project: its files and, when it is a git
// checkout, the commit it stands on.
import { existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import type { TargetFolder } from '../target/folder.js'
import { sha256 } from './discovery.js'

export interface SnapshotScope {
  commitSha: string | null
  includesWorkingChanges: boolean
  digest: string
  includedPaths: string[]
  excludedPaths: string[]
}

export async function snapshotOf(folder: TargetFolder): Promise<SnapshotScope> {
  const files = await folder.list()
  const digest = sha256(files.map((f) => `${f.path}\0${f.size}\0${f.mtime}`).join('\n'))
  const excluded = ['.git', 'node_modules', '.corvane'].filter((d) => existsSync(join(folder.root, d)))
  return {
    commitSha: await headCommit(folder.root),
    // The stand-in always runs in the working tree as it is.
    includesWorkingChanges: true,
    digest,
    includedPaths: files.map((f) => f.path),
    excludedPaths: excluded,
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
