// Child processes of target runs and CI steps. Each runs in its own process
// group so a time limit or a cancel ends everything it started, and the
// runtime ends them all when it stops.
import { spawn } from 'node:child_process'

export interface RunOptions {
  command: string
  args: string[]
  cwd: string
  env: NodeJS.ProcessEnv
  timeoutMs: number
  // Bytes kept per stream; the rest is dropped and `truncated` set.
  maxOutputBytes: number
  onOutput?: (stream: 'stdout' | 'stderr', text: string) => void
  // A cancel first asks the group to stop (SIGTERM) and kills it after this
  // long; without it a cancel kills at once.
  cancelGraceMs?: number
}

export interface RunOutcome {
  exitCode: number | null
  signal: string | null
  stdout: string
  stderr: string
  truncated: boolean
  timedOut: boolean
  cancelled: boolean
  durationMs: number
  spawnError?: string
}

export interface RunHandle {
  done: Promise<RunOutcome>
  cancel: () => void
}

const running = new Set<() => void>()

export function killAllChildren(): void {
  for (const kill of [...running]) kill()
}

// Variables that must not reach code the crew or a project wrote.
const privateVariables = ['CORVANE_RUNTIME_TOKEN', 'CORVANE_TEST_CONTROLS']

export function childEnv(env: NodeJS.ProcessEnv): NodeJS.ProcessEnv {
  const copy = { ...env }
  for (const name of privateVariables) delete copy[name]
  return copy
}

export function runProcess(options: RunOptions): RunHandle {
  const started = performance.now()
  let timedOut = false
  let cancelled = false
  let truncated = false
  const out = { stdout: [] as Buffer[], stderr: [] as Buffer[] }
  const kept = { stdout: 0, stderr: 0 }
  const child = spawn(options.command, options.args, {
    cwd: options.cwd,
    env: options.env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  })
  // The group is killed until its output closes, not only while the child
  // lives: a script that leaves a background job behind has exited, but the
  // job still holds the pipes and would keep the run going.
  let closed = false
  const signalGroup = (signal: NodeJS.Signals) => {
    if (child.pid === undefined || closed) return
    try {
      process.kill(-child.pid, signal)
    } catch {
      child.kill(signal)
    }
  }
  const killGroup = () => signalGroup('SIGKILL')
  let graceTimer: NodeJS.Timeout | undefined
  running.add(killGroup)
  const timer = setTimeout(() => {
    timedOut = true
    killGroup()
  }, options.timeoutMs)
  for (const stream of ['stdout', 'stderr'] as const) {
    child[stream].on('data', (chunk: Buffer) => {
      const room = options.maxOutputBytes - kept[stream]
      const piece = room >= chunk.length ? chunk : chunk.subarray(0, Math.max(0, room))
      if (piece.length < chunk.length) truncated = true
      if (piece.length > 0) {
        out[stream].push(piece)
        kept[stream] += piece.length
        options.onOutput?.(stream, piece.toString('utf8'))
      }
    })
  }
  const done = new Promise<RunOutcome>((resolveOutcome) => {
    let spawnError: string | undefined
    child.once('error', (err) => {
      spawnError = err.message
    })
    child.once('close', (code, signal) => {
      closed = true
      clearTimeout(timer)
      clearTimeout(graceTimer)
      running.delete(killGroup)
      // The group may still hold children of the child; end them too.
      if (child.pid !== undefined) {
        try {
          process.kill(-child.pid, 'SIGKILL')
        } catch {
          // already gone
        }
      }
      resolveOutcome({
        exitCode: spawnError ? null : code,
        signal: signal ?? null,
        stdout: Buffer.concat(out.stdout).toString('utf8'),
        stderr: Buffer.concat(out.stderr).toString('utf8') + (spawnError ? `${spawnError}\n` : ''),
        truncated,
        timedOut,
        cancelled,
        durationMs: Math.round((performance.now() - started) * 10) / 10,
        ...(spawnError ? { spawnError } : {}),
      })
    })
  })
  return {
    done,
    cancel: () => {
      if (cancelled) return
      cancelled = true
      if (!options.cancelGraceMs) return killGroup()
      signalGroup('SIGTERM')
      graceTimer = setTimeout(killGroup, options.cancelGraceMs)
    },
  }
}
