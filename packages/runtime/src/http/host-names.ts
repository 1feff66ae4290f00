// Which Host names the runtime answers. A web page on any name can have that name resolve to
// 127.0.0.1 (DNS rebinding) and then reads this address as its own origin, so without a token
// to guard the API only loopback names are answered, and the names the user listed.
import type { IncomingMessage } from 'node:http'
import { failure, type Reply } from './reply.js'

export const loopbackHostNames: readonly string[] = ['127.0.0.1', 'localhost', '[::1]']

// The name of a Host header without its port, lowercased; null when it is not a host name.
export function hostNameOf(header: string | undefined): string | null {
  const m = /^(\[[0-9a-f:.]+\]|[^\s:[\]/@]+)(?::\d{0,5})?$/i.exec(header ?? '')
  return m === null ? null : m[1].toLowerCase()
}

// Parses CORVANE_RUNTIME_ALLOWED_HOSTS: host names separated by commas, without ports.
export function parseAllowedHosts(value: string | undefined): { ok: true; names: string[] } | { ok: false; error: string } {
  const names: string[] = []
  for (const entry of (value ?? '').split(',').map((s) => s.trim())) {
    if (entry === '') continue
    const name = hostNameOf(entry)
    if (name === null || name.length !== entry.length) {
      return { ok: false, error: `CORVANE_RUNTIME_ALLOWED_HOSTS lists host names without a port (an IPv6 address in brackets): ${entry}` }
    }
    names.push(name)
  }
  return { ok: true, names }
}

export function hostCheck(allowed: readonly string[]): (req: IncomingMessage) => Reply | null {
  const answered = new Set([...loopbackHostNames, ...allowed])
  return (req) => {
    const name = hostNameOf(req.headers.host)
    if (name !== null && answered.has(name)) return null
    const named = name === null ? 'a request without a valid Host' : `the host name ${name}`
    return failure(
      421,
      'misdirected request',
      `${named} is not answered here: only loopback names are, and those CORVANE_RUNTIME_ALLOWED_HOSTS lists, unless a runtime token is set`,
    )
  }
}
