// Machine figures, the configured agent provider and the launch checks.
import { existsSync } from 'node:fs'
import os from 'node:os'
import { ok } from '../http/reply.js'
import type { Router } from '../http/router.js'
import { runtimeVersion } from '../version.js'

interface CpuSample {
  idle: number
  total: number
}

function sampleCpu(): CpuSample {
  let idle = 0
  let total = 0
  for (const cpu of os.cpus()) {
    const t = cpu.times
    idle += t.idle
    total += t.user + t.nice + t.sys + t.idle + t.irq
  }
  return { idle, total }
}

// CPU use since the previous read (or since start for the first one).
export class CpuMeter {
  private last = sampleCpu()

  read(): number {
    const now = sampleCpu()
    const total = now.total - this.last.total
    const idle = now.idle - this.last.idle
    if (total > 0) this.last = now
    const pct = total > 0 ? ((total - idle) / total) * 100 : 0
    return Math.round(Math.min(100, Math.max(0, pct)) * 10) / 10
  }
}

const mb = (bytes: number) => Math.round(bytes / 1048576)

export function providerStatus(env: NodeJS.ProcessEnv): Record<string, unknown> {
  const provider = env.CORVANE_PROVIDER ?? ''
  const backend = env.CORVANE_BACKEND || 'cloud'
  const claude = env.CORVANE_CLAUDE_BIN ?? ''
  const codex = env.CORVANE_CODEX_BIN ?? ''
  const model = env.CORVANE_MODEL || 'default'
  const entry = (id: string, label: string, bin: string) => ({
    id,
    label,
    model: provider === id ? model : 'default',
    available: bin !== '' && existsSync(bin),
    detail: bin === '' ? `no ${label} path given` : existsSync(bin) ? bin : `${bin} not found`,
  })
  return {
    active: provider === '' ? null : { provider, model, backend },
    providers: [entry('claude-cli', 'Claude Code', claude), entry('codex-cli', 'Codex', codex)],
  }
}

// The stand-in's checks run once, at start: the node check finds no nodes then, and its
// time tells the interface that the checks have settled.
export function launchChecks(checkedAt: string): Record<string, unknown> {
  return {
    warmup: {
      state: 'disabled',
      model: null,
      startedAt: null,
      completedAt: null,
      durationMs: null,
      reason: 'the stand-in runtime loads no local model',
    },
    nodes: { registered: 0, reachable: 0, checkedAt, entries: [] },
    update: {
      state: 'disabled',
      current: runtimeVersion,
      target: null,
      checkedAt: null,
      reason: 'the stand-in runtime does not update itself',
    },
    codebaseSummary: { state: 'skipped', checkedAt: null, reason: 'the simulated crew reads no code' },
  }
}

export function registerSystemRoutes(router: Router, env: NodeJS.ProcessEnv): void {
  const cpu = new CpuMeter()
  router.get('/system/resources', () =>
    ok({
      cpuPct: cpu.read(),
      loadavg: os.loadavg().map((n) => Math.round(n * 100) / 100),
      memUsedMb: mb(os.totalmem() - os.freemem()),
      memTotalMb: mb(os.totalmem()),
      cpus: os.cpus().length,
    }),
  )
  router.get('/system/providers', () => ok(providerStatus(env)))
  const checked = launchChecks(new Date().toISOString())
  router.get('/system/launch', () => ok(checked))
}
