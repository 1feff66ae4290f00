// The target folder the crew builds into. Every path from a request is
// confined to it: no "..", no absolute paths, no link that leads outside.
import { lstatSync, readdirSync, realpathSync, statSync, type BigIntStats } from 'node:fs'
import { realpath, stat } from 'node:fs/promises'
import { isAbsolute, join, relative, sep } from 'node:path'
import { contentTypeFor } from '../http/content-type.js'

export interface TargetEntry {
  path: string
  size: number
  mtime: string
  contentType: string
}

export interface VisibleFile {
  path: string
  info: BigIntStats
}

// A path a walk could not read, with the error's code.
export interface Unreachable {
  path: string
  code: string
}

// The listing shows the crew's work; a run sees more of the folder.
type Scope = 'listing' | 'runs'

export type Resolved =
  | { ok: true; path: string; relative: string; size: number; mtime: Date }
  | { ok: false; status: 400 | 404; error: string; detail: string }

// Folders that are tooling, not the crew's work.
const stateDirName = '.corvane'
export const skippedDirs = ['.git', 'node_modules', stateDirName]
const skipped = new Set(skippedDirs)
// Out of a run's view as well: the runtime's own state, and the project's own repository.
export const unseenByRunsDirs = ['.git', stateDirName]

function skips(name: string, depth: number, scope: Scope): boolean {
  if (scope === 'listing') return skipped.has(name)
  return name === stateDirName || (name === '.git' && depth === 0)
}
export const maxListedFiles = 5000
const statsPerBatch = 500

export class TargetFolder {
  private constructor(readonly root: string) {}

  static async open(dir: string): Promise<TargetFolder> {
    return new TargetFolder(await realpath(dir))
  }

  // Checks the shape of a request path before touching the disk.
  static checkShape(path: string): string | null {
    if (path === '') return 'the path is empty'
    if (path.includes('\0')) return 'the path holds a NUL character'
    const unified = path.replace(/\\/g, '/')
    if (unified.startsWith('/') || isAbsolute(path) || /^[A-Za-z]:/.test(unified)) return 'absolute paths are not allowed'
    if (unified.split('/').some((s) => s === '..')) return 'paths may not contain ".." segments'
    return null
  }

  async resolve(path: string): Promise<Resolved> {
    const shape = TargetFolder.checkShape(path)
    if (shape !== null) return { ok: false, status: 400, error: 'invalid path', detail: shape }
    const segments = path.replace(/\\/g, '/').split('/').filter((s) => s !== '' && s !== '.')
    const candidate = join(this.root, ...segments)
    let real: string
    try {
      real = await realpath(candidate)
    } catch {
      return { ok: false, status: 404, error: 'file not found', detail: `${path} was not found in the target` }
    }
    if (!this.contains(real)) {
      return { ok: false, status: 400, error: 'invalid path', detail: 'the path leads outside the target folder' }
    }
    // The target is often the blueprint itself; its .corvane folder holds the
    // runtime's state and the CI capability, which no target request may read.
    if (relative(this.root, real).split(sep).includes(stateDirName)) {
      return { ok: false, status: 400, error: 'invalid path', detail: 'the runtime state folder is not part of the target' }
    }
    const info = await stat(real)
    if (!info.isFile()) return { ok: false, status: 404, error: 'file not found', detail: `${path} is not a file` }
    return { ok: true, path: real, relative: toPosix(relative(this.root, real)), size: info.size, mtime: info.mtime }
  }

  // The first files of the folder, for the interface's listing.
  async list(): Promise<TargetEntry[]> {
    const out: TargetEntry[] = []
    for await (const file of this.files()) {
      if (out.length >= maxListedFiles) break
      const { path, info } = file
      out.push({ path, size: Number(info.size), mtime: info.mtime.toISOString(), contentType: contentTypeFor(path) })
    }
    return out
  }

  // Every file a request is shown, in path order: tooling folders are skipped, and links only
  // count when they stay inside (with the stat of what they lead to). Stats are read
  // synchronously (several times faster than one promise each) in batches, between which the
  // event loop runs, so a large tree costs one quick pass and blocks no request for long.
  files(): AsyncGenerator<VisibleFile> {
    return this.walk(this.root, 0, 'listing', { sinceYield: 0 }, [])
  }

  // Everything a run in the folder can see, for the snapshot: also the files of `node_modules`
  // and of nested `.git` folders, and links that lead outside by the stat of what they lead to
  // (never followed further). Only the top `.git` (its commit stands for it) and the runtime's
  // `.corvane` stay out. What cannot be read (a path past PATH_MAX) is added to `unreachable`.
  seenByRuns(unreachable: Unreachable[]): AsyncGenerator<VisibleFile> {
    return this.walk(this.root, 0, 'runs', { sinceYield: 0 }, unreachable)
  }

  private async *walk(dir: string, depth: number, scope: Scope, pace: { sinceYield: number }, unreachable: Unreachable[]): AsyncGenerator<VisibleFile> {
    let names: string[]
    try {
      names = readdirSync(dir).sort()
    } catch (err) {
      this.note(unreachable, dir, err)
      return
    }
    for (const name of names) {
      if (++pace.sinceYield >= statsPerBatch) {
        pace.sinceYield = 0
        await new Promise((next) => setImmediate(next))
      }
      const full = join(dir, name)
      const seen = this.look(full, scope, unreachable)
      if (seen === null) continue
      if (seen.kind === 'entry') yield { path: toPosix(relative(this.root, full)), info: seen.info }
      else if (!skips(name, depth, scope)) yield* this.walk(full, depth + 1, scope, pace, unreachable)
    }
  }

  // One file's stat as the walk of that scope gives it; null when it no longer shows there.
  stat(path: string, scope: Scope = 'listing'): BigIntStats | null {
    const seen = this.look(join(this.root, ...path.split('/')), scope, [])
    return seen?.kind === 'entry' ? seen.info : null
  }

  // A folder to walk, an entry to show (a file, or in a run's view what an outside link leads
  // to), or nothing. A link to a folder inside is not followed: its files show where they lie.
  private look(full: string, scope: Scope, unreachable: Unreachable[]): { kind: 'folder' | 'entry'; info: BigIntStats } | null {
    try {
      const info = lstatSync(full, { bigint: true })
      if (!info.isSymbolicLink()) {
        if (info.isDirectory()) return { kind: 'folder', info }
        return info.isFile() ? { kind: 'entry', info } : null
      }
      const real = realpathSync(full)
      const target = statSync(real, { bigint: true })
      if (!this.contains(real)) return scope === 'runs' ? { kind: 'entry', info: target } : null
      return target.isFile() ? { kind: 'entry', info: target } : null
    } catch (err) {
      this.note(unreachable, full, err)
      return null
    }
  }

  // A path that vanished while the walk went by (or a dangling link) is simply not there.
  private note(unreachable: Unreachable[], full: string, err: unknown): void {
    const code = (err as NodeJS.ErrnoException).code ?? 'error'
    if (code !== 'ENOENT') unreachable.push({ path: toPosix(relative(this.root, full)) || '.', code })
  }

  private contains(real: string): boolean {
    return real === this.root || real.startsWith(this.root + sep)
  }
}

function toPosix(path: string): string {
  return path.split(sep).join('/')
}
