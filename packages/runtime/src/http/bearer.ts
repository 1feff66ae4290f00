// Bearer mode: with a token configured every API request must carry
// "Authorization: Bearer <token>". The token is compared in constant time and
// never written anywhere.
import { createHash, timingSafeEqual } from 'node:crypto'
import type { IncomingMessage } from 'node:http'
import { failure, type Reply } from './reply.js'

const digest = (text: string) => createHash('sha256').update(text).digest()

export function bearerCheck(token: string): (req: IncomingMessage) => Reply | null {
  const expected = digest(token)
  return (req) => {
    const header = req.headers.authorization ?? ''
    const m = /^Bearer[ \t]+(\S+)[ \t]*$/i.exec(header)
    if (m !== null && timingSafeEqual(digest(m[1]), expected)) return null
    const reply = failure(401, 'authentication required', 'send the runtime token as a Bearer token in the Authorization header')
    reply.headers = { ...reply.headers, 'www-authenticate': 'Bearer realm="corvane"' }
    return reply
  }
}

export function sameSecret(given: string, expected: string): boolean {
  return timingSafeEqual(digest(given), digest(expected))
}
