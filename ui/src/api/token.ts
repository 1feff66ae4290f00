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
 * The exact token goes first: a token holding "," or ";" is only partly caught by the
 * pattern, and the exact match would then miss the rest of it.
 */
export function redactToken(text: string, token: string): string {
  const withoutToken = token ? text.split(token).join('[redacted]') : text
  return withoutToken.replace(bearerPattern, 'Bearer [redacted]')
}
