import type { EventHub } from '../events/hub.js'
import { failure } from '../http/reply.js'
import type { Router } from '../http/router.js'
import type { HttpFront } from '../http/server.js'

export interface StreamGate {
  // Test controls can make the stream answer an error instead of opening.
  refused: () => boolean
}

export function registerEventRoutes(router: Router, hub: EventHub, front: () => HttpFront, gate: StreamGate): void {
  router.get('/events', ({ res, method }) => {
    if (method === 'HEAD') return { status: 200, headers: { 'content-type': 'text/event-stream; charset=utf-8' } }
    if (gate.refused()) return failure(503, 'event stream unavailable', 'the event stream is switched off')
    const close = hub.attach(res)
    const untrack = front().trackStream(close)
    res.once('close', untrack)
    return 'streamed'
  })
}
