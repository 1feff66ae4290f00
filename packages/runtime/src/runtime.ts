// One running stand-in: configuration, state, simulated crew and the HTTP front.
import { blueprintLayout, type BlueprintLayout } from './blueprint/layout.js'
import { takeBlueprintLock } from './blueprint/lock.js'
import { makeFolder } from './state/make-folder.js'
import { StorageError } from './state/storage-error.js'
import type { RuntimeConfig } from './config.js'
import { Crew } from './crew/crew.js'
import { CrewWorkspace } from './crew/workspace.js'
import { EventHub } from './events/hub.js'
import { Router } from './http/router.js'
import { HttpFront, type Hook } from './http/server.js'
import { UiFiles } from './http/ui-files.js'
import { registerControlRoutes } from './routes/control.js'
import { registerEventRoutes } from './routes/events.js'
import { registerPlanRoutes } from './routes/plans.js'
import { registerStatusRoutes } from './routes/status.js'
import { registerSystemRoutes } from './routes/system.js'
import { Store } from './state/store.js'
import { bearerCheck } from './http/bearer.js'
import { hostCheck } from './http/host-names.js'
import { killAllChildren } from './proc/children.js'
import { ProcessGroups } from './proc/groups.js'
import { registerTargetRoutes } from './routes/target.js'
import { TargetFolder } from './target/folder.js'
import { TestControls, testPrefix } from './test-controls.js'
import { createCiCapability } from './ci/capability.js'
import { CiService } from './ci/service.js'
import { registerCiRoutes } from './routes/ci.js'
import { runtimeVersion } from './version.js'
import { messageOf, report } from './diagnostics.js'

// A start-up failure whose message is the whole story.
export class StartError extends Error {}

export class Runtime {
  readonly startedAt = new Date().toISOString()
  readonly hub = new EventHub()
  private front: HttpFront | null = null
  private crew: Crew | null = null
  private ci: CiService | null = null
  private stopping: Promise<void> | null = null
  private releaseLock: () => void = () => undefined
  // Set by the entry point; POST /shutdown calls it after answering.
  onExitRequest: (() => void) | null = null

  constructor(readonly config: RuntimeConfig) {}

  status(): Record<string, string> {
    const plan = this.crew?.currentPlan()
    return {
      state: this.crew?.state ?? 'idle',
      runtime_version: runtimeVersion,
      ...(plan !== undefined ? { current_plan: plan.plan_id } : {}),
      ...(plan?.phase != null ? { current_phase: plan.phase } : {}),
      started_at: this.startedAt,
    }
  }

  // Nothing of the blueprint is written until this runtime holds its lock and its address.
  async start(): Promise<number> {
    const layout = blueprintLayout(this.config.blueprint)
    const { host } = this.config
    await makeFolder(layout.stateDir).catch((err: unknown) => {
      throw StorageError.from(layout.stateDir, err)
    })
    let lock: ReturnType<typeof takeBlueprintLock>
    try {
      lock = takeBlueprintLock(layout.lock)
    } catch (err) {
      throw StorageError.from(layout.lock, err)
    }
    if (!lock.ok) throw new StartError(`the blueprint ${layout.root} is in use by another runtime (pid ${lock.holder})`)
    this.releaseLock = lock.release
    this.front = new HttpFront()
    const port = await this.front.listen(host, this.config.port).catch((err: unknown) => {
      throw new StartError(`cannot start on ${host}:${this.config.port}: ${(err as Error).message}`)
    })
    await this.open(layout).catch((err: unknown) => {
      const path = (err as NodeJS.ErrnoException).path
      throw err instanceof StartError || path === undefined ? err : StorageError.from(path, err)
    })
    return port
  }

  private async open(layout: BlueprintLayout): Promise<void> {
    const store = await Store.open(layout)
    // Before any attempt is read back as interrupted, nothing of it may still run.
    const groups = await ProcessGroups.open(layout.processGroups)
    const env = this.config.env
    // The test-control prefix stays the API's with the controls off: a 404, never the page.
    const router = new Router().reserve(testPrefix.replaceAll('/', ''))
    const before: Hook[] = []
    let target: TargetFolder | null = null
    if (this.config.target !== null) {
      const dir = this.config.target
      target = await makeFolder(dir)
        .then(() => TargetFolder.open(dir))
        .catch((err: unknown) => {
          throw new StartError(`cannot open the target folder ${dir}: ${(err as Error).message}`)
        })
    }
    this.crew = new Crew(store, this.hub, {
      speed: this.config.simSpeed,
      provider: {
        provider: env.CORVANE_PROVIDER || 'stand-in',
        model: env.CORVANE_MODEL || 'simulated-crew',
        backend: env.CORVANE_BACKEND || 'local',
      },
      workspace: target !== null && this.config.apply ? new CrewWorkspace(target.root) : null,
    })

    registerStatusRoutes(router, () => this.status())
    registerPlanRoutes(router, store)
    registerControlRoutes(router, this.crew, () => this.onExitRequest?.())
    registerSystemRoutes(router, env)
    const controls = this.config.testControls ? new TestControls(this.hub, () => this.crew!) : null
    registerEventRoutes(router, this.hub, () => this.front!, { refused: () => controls?.refuseStream ?? false })
    registerTargetRoutes(router, { target, env, runTimeoutMs: this.config.runTimeoutMs, groups })
    // CI works on the target project, or on the blueprint when no target was given.
    const ciFolder = target ?? (await TargetFolder.open(layout.root))
    this.ci = await CiService.open(ciFolder, layout.ciDir, env, this.config.ciStepTimeoutMs, groups)
    registerCiRoutes(router, this.ci, await createCiCapability(layout.ciCapability))
    if (controls !== null) {
      controls.register(router)
      before.push(controls.beforeHook)
    }

    const ui = this.config.uiDist === null ? null : await UiFiles.open(this.config.uiDist)
    if (this.config.uiDist !== null && ui === null) {
      report(`CORVANE_UI_DIST is not a folder: ${this.config.uiDist}`)
    }
    await this.crew.start()
    this.front!.serve({
      router,
      ui,
      before,
      onRequest: controls ? (req, path) => controls.record(req, path) : undefined,
      // A token guards the API whatever the name a page reached it by.
      hostCheck: this.config.token === null ? hostCheck(this.config.allowedHosts) : undefined,
      authorize: this.config.token !== null ? bearerCheck(this.config.token) : undefined,
    })
  }

  // Every part is ended even when one before it fails (a last save on a full disk): the failure
  // is logged, and children, event streams and the listener still end.
  stop(): Promise<void> {
    this.stopping ??= (async () => {
      this.hub.publish('orchestrator.shutdown', { state: 'shutting-down' })
      await whileStopping('the crew did not stop cleanly', async () => this.crew?.stop())
      await whileStopping('CI did not stop cleanly', async () => this.ci?.stop())
      killAllChildren()
      this.hub.closeAll()
      await whileStopping('the listener did not close cleanly', async () => this.front?.close())
      await whileStopping('the blueprint lock was not removed', async () => this.releaseLock())
    })()
    return this.stopping
  }
}

async function whileStopping(failed: string, step: () => Promise<unknown>): Promise<void> {
  try {
    await step()
  } catch (err) {
    report(`${failed}: ${messageOf(err)}`)
  }
}
