// Bearer token storage and redaction. The token lives only in local storage and the
// Authorization header; every error text shown passes through redactToken.

export const tokenStorageKey = 'corvane.token'

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage
  } catch {
    return undefined
  }
}

export function readToken(): string {
  return storage()?.getItem(tokenStorageKey) ?? ''
}

export function saveToken(token: string): void {
  const trimmed = token.trim()
  if (trimmed) storage()?.setItem(tokenStorageKey, trimmed)
}

const loopbackHosts = new Set(['localhost', '127.0.0.1', '[::1]', '::1', ''])

/** Uses the host name without the port; with the port no page would count as loopback. */
export function isLoopbackPage(location: { hostname: string } = globalThis.location): boolean {
  return loopbackHosts.has(location?.hostname ?? '')
}

const bearerPattern = /bearer\s+[^\s,;]+/gi

/**
 * Both passes look at the original text: the exact token (a token holding "," or ";" is only
 * partly caught by the pattern) and the "Bearer …" pattern (a token lying inside the word
 * "Bearer" would otherwise break the word and reveal the credential after it). Overlapping
 * finds become one redaction. The pattern then runs once more over the result.
 */
export function redactToken(text: string, token: string): string {
  const finds: { start: number; end: number; bearer: boolean }[] = []
  if (token) {
    for (let at = text.indexOf(token); at >= 0; at = text.indexOf(token, at + token.length))
      finds.push({ start: at, end: at + token.length, bearer: false })
  }
  for (const match of text.matchAll(bearerPattern))
    finds.push({ start: match.index, end: match.index + match[0].length, bearer: true })
  finds.sort((a, b) => a.start - b.start || Number(b.bearer) - Number(a.bearer))

  let out = ''
  let at = 0
  for (let i = 0; i < finds.length; ) {
    const first = finds[i]!
    let end = first.end
    for (i += 1; i < finds.length && finds[i]!.start < end; i += 1) end = Math.max(end, finds[i]!.end)
    out += text.slice(at, first.start) + (first.bearer ? 'Bearer [redacted]' : '[redacted]')
    at = end
  }
  out += text.slice(at)
  return out.replace(bearerPattern, 'Bearer [redacted]')
}
