// Serves the built web interface. Any path that names no file gets index.html,
// so the single-page app's own routes survive a reload.
import { createReadStream } from 'node:fs'
import { realpath, stat } from 'node:fs/promises'
import { join, resolve, sep } from 'node:path'
import type { ServerResponse } from 'node:http'
import { contentTypeFor } from './content-type.js'
import { safeDecode } from './router.js'

export class UiFiles {
  private constructor(private readonly root: string) {}

  static async open(dir: string): Promise<UiFiles | null> {
    try {
      const root = await realpath(resolve(dir))
      return (await stat(root)).isDirectory() ? new UiFiles(root) : null
    } catch {
      return null
    }
  }

  async serve(rawPath: string, res: ServerResponse, headOnly: boolean): Promise<boolean> {
    const file = (await this.find(rawPath)) ?? (await this.find('/index.html'))
    if (file === null) return false
    res.writeHead(200, {
      'content-type': contentTypeFor(file.path),
      'content-length': String(file.size),
      'cache-control': file.path.endsWith('index.html') ? 'no-cache' : 'public, max-age=3600',
    })
    if (headOnly) {
      res.end()
      return true
    }
    createReadStream(file.path).on('error', () => res.destroy()).pipe(res)
    return true
  }

  private async find(rawPath: string): Promise<{ path: string; size: number } | null> {
    const decoded = safeDecode(rawPath)
    if (decoded === null || decoded.includes('\0')) return null
    let candidate = join(this.root, decoded)
    try {
      let info = await stat(candidate)
      if (info.isDirectory()) {
        candidate = join(candidate, 'index.html')
        info = await stat(candidate)
      }
      if (!info.isFile()) return null
      const real = await realpath(candidate)
      if (real !== this.root && !real.startsWith(this.root + sep)) return null
      return { path: real, size: info.size }
    } catch {
      return null
    }
  }
}
