// The target folder the crew builds into. Every path from a request is
// confined to it: no "..", no absolute paths, no link that leads outside.
import { lstat, readdir, realpath, stat } from 'node:fs/promises'
import { isAbsolute, join, relative, sep } from 'node:path'
import { contentTypeFor } from '../http/content-type.js'

export interface TargetEntry {
  path: string
  size: number
  mtime: string
  contentType: string
}

export type Resolved =
  | { ok: true; path: string; relative: string; size: number; mtime: Date }
  | { ok: false; status: 400 | 404; error: string; detail: string }

// Folders that are tooling, not the crew's work.
const stateDirName = '.corvane'
const skippedDirs = new Set(['.git', 'node_modules', stateDirName])
export const maxListedFiles = 5000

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

  async list(): Promise<TargetEntry[]> {
    const out: TargetEntry[] = []
    const walk = async (dir: string): Promise<void> => {
      let names: string[]
      try {
        names = (await readdir(dir)).sort()
      } catch {
        return
      }
      for (const name of names) {
        if (out.length >= maxListedFiles) return
        const full = join(dir, name)
        let info = await lstat(full).catch(() => null)
        if (info === null) continue
        if (info.isSymbolicLink()) {
          // Links are listed only when they stay inside the folder.
          const real = await realpath(full).catch(() => null)
          if (real === null || !this.contains(real)) continue
          info = await stat(real).catch(() => null)
          if (info === null || info.isDirectory()) continue
        }
        if (info.isDirectory()) {
          if (!skippedDirs.has(name)) await walk(full)
        } else if (info.isFile()) {
          const rel = toPosix(relative(this.root, full))
          out.push({ path: rel, size: info.size, mtime: info.mtime.toISOString(), contentType: contentTypeFor(rel) })
        }
      }
    }
    await walk(this.root)
    return out
  }

  private contains(real: string): boolean {
    return real === this.root || real.startsWith(this.root + sep)
  }
}

function toPosix(path: string): string {
  return path.split(sep).join('/')
}
