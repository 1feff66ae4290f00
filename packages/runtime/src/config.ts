// Settings of one `run`: its command line plus the CORVANE_* environment.
import { existsSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { parseAllowedHosts } from './http/host-names.js'

export interface RuntimeConfig {
  blueprint: string
  // The folder the crew builds into; null when none was given.
  target: string | null
  // --apply: the crew may write its sample work into the target.
  apply: boolean
  uiDist: string | null
  host: '127.0.0.1'
  port: number
  // Bearer token; null leaves the API open to loopback host names and allowedHosts.
  token: string | null
  allowedHosts: string[]
  testControls: boolean
  // Multiplies the simulated crew's pace; 0 pauses the crew's timer.
  simSpeed: number
  // Time limits of target runs and of each CI step.
  runTimeoutMs: number
  ciStepTimeoutMs: number
  env: NodeJS.ProcessEnv
}

export const defaultPort = 7474

export function configFromEnv(
  args: { blueprint: string; target: string | null; apply?: boolean },
  env: NodeJS.ProcessEnv,
): { ok: true; config: RuntimeConfig } | { ok: false; error: string } {
  const port = parsePort(env.CORVANE_RUNTIME_PORT)
  if (port === null) return { ok: false, error: 'CORVANE_RUNTIME_PORT must be a port number (0-65535)' }
  const simSpeed = parseSpeed(env.CORVANE_SIM_SPEED)
  if (simSpeed === null) return { ok: false, error: 'CORVANE_SIM_SPEED must be a number of 0 or more' }
  const runTimeoutMs = parseMs(env.CORVANE_TARGET_RUN_TIMEOUT_MS, 30_000)
  const ciStepTimeoutMs = parseMs(env.CORVANE_CI_STEP_TIMEOUT_MS, 600_000)
  if (runTimeoutMs === null || ciStepTimeoutMs === null) {
    return { ok: false, error: 'time limits must be whole numbers of milliseconds above 0' }
  }
  const allowedHosts = parseAllowedHosts(env.CORVANE_RUNTIME_ALLOWED_HOSTS)
  if (!allowedHosts.ok) return allowedHosts
  return {
    ok: true,
    config: {
      blueprint: resolve(args.blueprint),
      target: args.target === null ? null : resolve(args.target),
      apply: args.apply ?? false,
      uiDist: nonEmpty(env.CORVANE_UI_DIST) ?? checkoutUiDist(),
      host: '127.0.0.1',
      port,
      token: nonEmpty(env.CORVANE_RUNTIME_TOKEN?.trim()),
      allowedHosts: allowedHosts.names,
      testControls: env.CORVANE_TEST_CONTROLS === '1',
      simSpeed,
      runTimeoutMs,
      ciStepTimeoutMs,
      env,
    },
  }
}

// Started from a checkout (as the desktop does when no runtime is installed), the stand-in
// serves the checkout's built interface, the way a real runtime serves its own copy.
export function checkoutUiDist(from = dirname(fileURLToPath(import.meta.url))): string | null {
  for (let dir = from; ; dir = dirname(dir)) {
    if (existsSync(join(dir, 'packages', 'runtime', 'package.json'))) {
      const dist = join(dir, 'ui', 'dist')
      return existsSync(join(dist, 'index.html')) ? dist : null
    }
    if (dirname(dir) === dir) return null
  }
}

function nonEmpty(value: string | undefined): string | null {
  return value === undefined || value === '' ? null : value
}

function parsePort(value: string | undefined): number | null {
  if (value === undefined || value === '') return defaultPort
  if (!/^\d{1,5}$/.test(value)) return null
  const port = Number(value)
  return port <= 65535 ? port : null
}

function parseSpeed(value: string | undefined): number | null {
  if (value === undefined || value === '') return 1
  const speed = Number(value)
  return Number.isFinite(speed) && speed >= 0 ? speed : null
}

function parseMs(value: string | undefined, fallback: number): number | null {
  if (value === undefined || value === '') return fallback
  return /^\d+$/.test(value) && Number(value) > 0 ? Number(value) : null
}
