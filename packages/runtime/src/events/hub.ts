// Server-sent event fan-out. A stream opens with a comment line so the
// browser's `open` fires at once, and keeps alive with periodic comments.
import type { ServerResponse } from 'node:http'

export const liveEventNames = [
  'orchestrator.started',
  'orchestrator.idle',
  'orchestrator.paused',
  'orchestrator.shutdown',
  'plan.picked',
  'plan.generated',
  'phase.start',
  'phase.decision',
  'phase.guardrail-trip',
  'plan.done',
  'plan.halted',
  'plan.resumed',
] as const

export type LiveEventName = (typeof liveEventNames)[number]

// A client that reads nothing would have the runtime hold every event for it; past this much
// unsent it is dropped (an event source connects again and reads the state afresh).
export const maxBacklogBytes = 4 * 1024 * 1024

export class EventHub {
  private readonly clients = new Set<ServerResponse>()
  private nextId = 1

  get size(): number {
    return this.clients.size
  }

  attach(res: ServerResponse, keepAliveMs = 15000): () => void {
    res.writeHead(200, {
      'content-type': 'text/event-stream; charset=utf-8',
      'cache-control': 'no-store',
      connection: 'keep-alive',
      'x-accel-buffering': 'no',
    })
    res.write(': corvane stand-in runtime\n\n')
    this.clients.add(res)
    const keepAlive = setInterval(() => this.send(res, ': keep-alive\n\n'), keepAliveMs)
    keepAlive.unref()
    const detach = () => {
      clearInterval(keepAlive)
      this.clients.delete(res)
    }
    res.once('close', detach)
    return () => {
      detach()
      res.end()
    }
  }

  // name undefined sends an unnamed message (the interface then refreshes everything).
  publish(name: string | undefined, data: unknown): void {
    const payload = JSON.stringify(data ?? {})
    const lines = [`id: ${this.nextId++}`]
    if (name !== undefined) lines.push(`event: ${name.replace(/[\r\n]/g, '')}`)
    for (const line of payload.split('\n')) lines.push(`data: ${line}`)
    const frame = lines.join('\n') + '\n\n'
    for (const client of [...this.clients]) this.send(client, frame)
  }

  private send(client: ServerResponse, text: string): void {
    if (client.writableLength + text.length > maxBacklogBytes) {
      this.clients.delete(client)
      client.destroy()
      return
    }
    client.write(text)
  }

  closeAll(): void {
    for (const client of [...this.clients]) {
      this.clients.delete(client)
      client.end()
    }
  }
}
