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

export type Resolved =
  | { ok: true; path: string; relative: string; size: number; mtime: Date }
  | { ok: false; status: 400 | 404; error: string; detail: string }

// Folders that are tooling, not the crew's work.
const stateDirName = '.corvane'
export const skippedDirs = ['.git', 'node_modules', stateDirName]
const skipped = new Set(skippedDirs)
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

  // Every file a request or a run is shown, in path order: tooling folders are skipped, and
  // links only count when they stay inside (with the stat of what they lead to). Stats are
  // read synchronously (several times faster than one promise each) in batches, between which
  // the event loop runs, so a large tree costs one quick pass and blocks no request for long.
  files(): AsyncGenerator<VisibleFile> {
    return this.walk(this.root, { sinceYield: 0 })
  }

  private async *walk(dir: string, pace: { sinceYield: number }): AsyncGenerator<VisibleFile> {
    let names: string[]
    try {
      names = readdirSync(dir).sort()
    } catch {
      return
    }
    for (const name of names) {
      if (++pace.sinceYield >= statsPerBatch) {
        pace.sinceYield = 0
        await new Promise((next) => setImmediate(next))
      }
      const full = join(dir, name)
      const info = this.visible(full)
      if (info?.isDirectory()) {
        if (!skipped.has(name)) yield* this.walk(full, pace)
      } else if (info?.isFile()) {
        yield { path: toPosix(relative(this.root, full)), info }
      }
    }
  }

  // One file's stat as files() gives it; null when it is no longer a visible file.
  stat(path: string): BigIntStats | null {
    const info = this.visible(join(this.root, ...path.split('/')))
    return info?.isFile() ? info : null
  }

  // A link to a folder is not followed (its files are listed where they lie).
  private visible(full: string): BigIntStats | null {
    try {
      const info = lstatSync(full, { bigint: true })
      if (!info.isSymbolicLink()) return info
      const real = realpathSync(full)
      if (!this.contains(real)) return null
      const target = statSync(real, { bigint: true })
      return target.isDirectory() ? null : target
    } catch {
      return null
    }
  }

  private contains(real: string): boolean {
    return real === this.root || real.startsWith(this.root + sep)
  }
}

function toPosix(path: string): string {
  return path.split(sep).join('/')
}
