// One running stand-in: configuration, state, simulated crew and the HTTP front.
import type { RuntimeConfig } from './config.js'
import { HttpFront } from './http/server.js'
import { Router } from './http/router.js'
import { UiFiles } from './http/ui-files.js'
import { registerStatusRoutes } from './routes/status.js'
import { runtimeVersion } from './version.js'

export type RuntimeState = 'idle' | 'running' | 'paused' | 'shutting-down'

export class Runtime {
  readonly startedAt = new Date().toISOString()
  state: RuntimeState = 'idle'
  private front: HttpFront | null = null
  // Set by the entry point; POST /shutdown calls it after answering.
  onExitRequest: (() => void) | null = null
  private stopping: Promise<void> | null = null

  constructor(readonly config: RuntimeConfig) {}

  status(): Record<string, string> {
    return { state: this.state, runtime_version: runtimeVersion, started_at: this.startedAt }
  }

  async start(): Promise<number> {
    const router = new Router()
    registerStatusRoutes(router, this)
    const ui = this.config.uiDist === null ? null : await UiFiles.open(this.config.uiDist)
    if (this.config.uiDist !== null && ui === null) {
      process.stderr.write(`corvane-runtime: CORVANE_UI_DIST is not a folder: ${this.config.uiDist}\n`)
    }
    this.front = new HttpFront({ router, ui, before: [], after: [] })
    return this.front.listen(this.config.host, this.config.port)
  }

  stop(): Promise<void> {
    this.stopping ??= (async () => {
      this.state = 'shutting-down'
      await this.front?.close()
    })()
    return this.stopping
  }
}
