// Read scopes for target pages. A target page runs in an opaque origin (sandboxed frame or its
// own tab), so its module scripts and fetches of its own files arrive with `Origin: null` — as do
// those of any sandboxed frame on any other site. Only an unguessable scope tells them apart:
// opening a page sends it to an address under a fresh scope segment, its relative addresses
// inherit that segment, and only requests under a live scope may read files across origins.
import { randomBytes } from 'node:crypto'

const marker = '~'
// 16 random bytes in base64url: 22 characters.
const shape = /^~[A-Za-z0-9_-]{22}$/

export type ScopeCheck = 'live' | 'unknown' | 'none'

export class FrameScopes {
  private readonly live = new Set<string>()

  // Bounded: every opened page makes one; the oldest are let go first.
  constructor(private readonly limit = 1024) {}

  mint(): string {
    const scope = marker + randomBytes(16).toString('base64url')
    this.live.add(scope)
    if (this.live.size > this.limit) this.live.delete(this.live.values().next().value as string)
    return scope
  }

  /** Whether a path's first segment is a scope, and whether it is still one of ours. */
  check(segment: string | undefined): ScopeCheck {
    if (segment === undefined || !shape.test(segment)) return 'none'
    return this.live.has(segment) ? 'live' : 'unknown'
  }
}
