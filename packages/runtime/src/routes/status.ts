import { ok } from '../http/reply.js'
import type { Router } from '../http/router.js'

export function registerStatusRoutes(router: Router, status: () => Record<string, string>): void {
  router.get('/status', () => ok(status()))
}
