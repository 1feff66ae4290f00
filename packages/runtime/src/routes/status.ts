import { ok } from '../http/reply.js'
import type { Router } from '../http/router.js'
import type { Runtime } from '../runtime.js'

export function registerStatusRoutes(router: Router, runtime: Runtime): void {
  router.get('/status', () => ok(runtime.status()))
}
