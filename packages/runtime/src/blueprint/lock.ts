// One runtime per blueprint. The lock is a file in .corvane/ that names its holder by PID and
// start time; it appears whole (a hard link of a finished file), so a reader never sees it
// half written. A lock whose holder no longer runs is stale and is taken over: it is first
// moved aside, and put back if what was moved turns out to belong to a runtime that runs.
import { randomBytes } from 'node:crypto'
import { linkSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { basename, dirname, join } from 'node:path'
import { isStamp, stampOf, stillRuns, type ProcessStamp } from '../proc/stamp.js'

export type LockResult = { ok: true; release: () => void } | { ok: false; holder: number }

// Throws when the folder cannot be written; the caller names it.
export function takeBlueprintLock(file: string): LockResult {
  const me: ProcessStamp = stampOf(process.pid) ?? { pid: process.pid, startTicks: 0, bootId: '' }
  const unique = randomBytes(6).toString('hex')
  const temp = join(dirname(file), `.${basename(file)}.${unique}.tmp`)
  writeFileSync(temp, JSON.stringify(me))
  try {
    for (let tries = 0; tries < 10; tries++) {
      try {
        linkSync(temp, file)
        return { ok: true, release: () => releaseLock(file, me) }
      } catch (err) {
        if ((err as NodeJS.ErrnoException).code !== 'EEXIST') throw err
      }
      const holder = readStamp(file)
      if (holder !== undefined && stillRuns(holder)) return { ok: false, holder: holder.pid }
      const aside = `${temp}.stale`
      try {
        renameSync(file, aside)
      } catch (err) {
        if ((err as NodeJS.ErrnoException).code === 'ENOENT') continue
        throw err
      }
      // Another start may have taken the stale lock over between the read and the move.
      const moved = readStamp(aside)
      if (moved !== undefined && stillRuns(moved)) {
        try {
          linkSync(aside, file)
        } catch {
          // a third start holds it now
        }
      }
      rmSync(aside, { force: true })
    }
    throw new Error('the lock kept changing hands')
  } finally {
    rmSync(temp, { force: true })
  }
}

// The PID of the runtime that works on this blueprint now, if one does.
export function lockHolder(file: string): number | null {
  const holder = readStamp(file)
  return holder !== undefined && stillRuns(holder) ? holder.pid : null
}

function readStamp(file: string): ProcessStamp | undefined {
  try {
    const value = JSON.parse(readFileSync(file, 'utf8')) as unknown
    return isStamp(value) ? value : undefined
  } catch {
    return undefined
  }
}

// Only a lock that is still this runtime's own is removed.
function releaseLock(file: string, me: ProcessStamp): void {
  const holder = readStamp(file)
  if (holder?.pid === me.pid && holder.startTicks === me.startTicks) rmSync(file, { force: true })
}
