// Child processes of target runs and CI steps. Each runs in a process group
// of its own, under a parent-death signal where util-linux's setpriv is at
// hand, so a time limit, a cancel or the runtime's own end takes everything
// it started with it.
//
// A run ends when its script's process ends: what it printed until then, and
// for a short grace after, is kept; whatever it left running in its group is
// then killed, and the script's own exit status is the run's. The time limit
// is only for a script that does not end.
import { spawn, type ChildProcessByStdio } from 'node:child_process'
import { accessSync, constants, statSync } from 'node:fs'
import { delimiter, join } from 'node:path'
import type { Readable } from 'node:stream'
import { StringDecoder } from 'node:string_decoder'
import type { ProcessGroups } from './groups.js'

export interface RunOptions {
  command: string
  args: string[]
  cwd: string
  env: NodeJS.ProcessEnv
  timeoutMs: number
  // Bytes kept per stream; the rest is dropped and `truncated` set.
  maxOutputBytes: number
  // Streams the output as text instead of collecting it; the outcome's
  // stdout and stderr are then empty.
  onOutput?: (stream: 'stdout' | 'stderr', text: string) => void
  // Called once for a stream when it reaches maxOutputBytes.
  onTruncated?: (stream: 'stdout' | 'stderr') => void
  // A cancel first asks the group to stop (SIGTERM) and kills it after this
  // long; without it a cancel kills at once.
  cancelGraceMs?: number
  // Where the group is recorded while it runs.
  groups?: ProcessGroups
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

// How long output is still collected after the script's process has ended
// (a pipe can still hold what it wrote last).
const exitGraceMs = 250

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

// setpriv execs the command in its own place (same PID), after asking the
// kernel to SIGKILL it when the runtime dies.
const setpriv = findOnPath('setpriv', process.env.PATH)

function withDeathSignal(command: string, args: string[]): { command: string; args: string[] } {
  return setpriv === null ? { command, args } : { command: setpriv, args: ['--pdeathsig', 'KILL', '--', command, ...args] }
}

function findOnPath(name: string, path: string | undefined): string | null {
  for (const dir of (path ?? '').split(delimiter)) {
    if (dir === '') continue
    try {
      accessSync(join(dir, name), constants.X_OK)
      return join(dir, name)
    } catch {
      // not here
    }
  }
  return null
}

// The reason a command did not start, in the user's terms where the system's would mislead:
// a missing working directory is reported as the program that was not found.
function spawnErrorText(err: unknown, options: RunOptions): string {
  const code = (err as NodeJS.ErrnoException).code
  if (code === 'ENOENT' || code === 'ENOTDIR') {
    try {
      if (!statSync(options.cwd).isDirectory()) return `the working directory ${options.cwd} is not a folder`
    } catch {
      return `the working directory ${options.cwd} does not exist`
    }
  }
  return err instanceof Error ? err.message : String(err)
}

function notStarted(spawnError: string, started: number): RunHandle {
  const outcome: RunOutcome = {
    exitCode: null,
    signal: null,
    stdout: '',
    stderr: `${spawnError}\n`,
    truncated: false,
    timedOut: false,
    cancelled: false,
    durationMs: Math.round((performance.now() - started) * 10) / 10,
    spawnError,
  }
  return { done: Promise.resolve(outcome), cancel: () => undefined }
}

export function runProcess(options: RunOptions): RunHandle {
  const started = performance.now()
  let timedOut = false
  let cancelled = false
  let truncated = false
  const out = { stdout: [] as Buffer[], stderr: [] as Buffer[] }
  const kept = { stdout: 0, stderr: 0 }
  const capped = { stdout: false, stderr: false }
  const decoders = { stdout: new StringDecoder('utf8'), stderr: new StringDecoder('utf8') }
  const launch = withDeathSignal(options.command, options.args)
  let child: ChildProcessByStdio<null, Readable, Readable>
  try {
    child = spawn(launch.command, launch.args, {
      cwd: options.cwd,
      env: options.env,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    })
  } catch (err) {
    // Refused before anything started (a NUL in the command, say).
    return notStarted(spawnErrorText(err, options), started)
  }
  const pid = child.pid
  if (pid !== undefined) options.groups?.add(pid)
  // Signals reach the group until the run has ended it: after the script's
  // exit the group lives on as long as anything it started does.
  let ended = false
  const signalGroup = (signal: NodeJS.Signals) => {
    if (pid === undefined || ended) return
    try {
      process.kill(-pid, signal)
    } catch {
      // the group is gone
    }
  }
  const killGroup = () => signalGroup('SIGKILL')
  let graceTimer: NodeJS.Timeout | undefined
  let exitTimer: NodeJS.Timeout | undefined
  running.add(killGroup)
  const timer = setTimeout(() => {
    timedOut = true
    killGroup()
  }, options.timeoutMs)
  for (const stream of ['stdout', 'stderr'] as const) {
    child[stream].on('data', (chunk: Buffer) => {
      if (capped[stream]) return
      const room = options.maxOutputBytes - kept[stream]
      const piece = room >= chunk.length ? chunk : chunk.subarray(0, room)
      kept[stream] += piece.length
      if (options.onOutput) {
        const text = decoders[stream].write(piece)
        if (text !== '') options.onOutput(stream, text)
      } else {
        out[stream].push(piece)
      }
      if (piece.length < chunk.length) {
        truncated = capped[stream] = true
        if (options.onOutput) {
          const rest = decoders[stream].end()
          if (rest !== '') options.onOutput(stream, rest)
        }
        options.onTruncated?.(stream)
      }
    })
  }
  // The group may still hold children of the script; end them and stop
  // reading pipes they may keep open.
  const endGroup = () => {
    killGroup()
    ended = true
    running.delete(killGroup)
    if (pid !== undefined) options.groups?.remove(pid)
    child.stdout.destroy()
    child.stderr.destroy()
  }
  const done = new Promise<RunOutcome>((resolveOutcome) => {
    let spawnError: string | undefined
    let exit: { code: number | null; signal: NodeJS.Signals | null } | undefined
    child.once('error', (err) => {
      spawnError = spawnErrorText(err, options)
    })
    child.once('exit', (code, signal) => {
      exit = { code, signal }
      clearTimeout(timer)
      clearTimeout(graceTimer)
      exitTimer = setTimeout(endGroup, exitGraceMs)
    })
    child.once('close', (code, signal) => {
      clearTimeout(timer)
      clearTimeout(graceTimer)
      clearTimeout(exitTimer)
      if (!ended) endGroup()
      if (options.onOutput) {
        for (const stream of ['stdout', 'stderr'] as const) {
          const rest = decoders[stream].end()
          if (rest !== '') options.onOutput(stream, rest)
        }
      }
      const status = exit ?? { code, signal }
      resolveOutcome({
        exitCode: spawnError ? null : status.code,
        signal: status.signal ?? null,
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
