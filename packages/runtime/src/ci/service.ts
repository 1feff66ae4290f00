// Local CI: discovery, previews, attempts that really run the pipeline's
// commands in the project folder (one job after another), their logs and
// cancellation. Attempts and logs live in <blueprint>/.corvane/ci/.
import { randomBytes } from 'node:crypto'
import { readFile, rename } from 'node:fs/promises'
import os from 'node:os'
import { join, resolve, sep } from 'node:path'
import { messageOf, report } from '../diagnostics.js'
import { removeLeftoverTemps, writeFileAtomic } from '../state/atomic-file.js'
import { childEnv, runProcess, type RunHandle } from '../proc/children.js'
import type { ProcessGroups } from '../proc/groups.js'
import type { TargetFolder, Unreachable } from '../target/folder.js'
import { collectArtifact } from './artifact.js'
import { discover, sha256, type Discovered } from './discovery.js'
import { JobLog, maxStepOutputBytes, truncationLine, type StoredLog } from './logs.js'
import { snapshotOf, type SnapshotScope } from './snapshot.js'
import type { CiAttempt, CiBudget, CiExit, CiJob, CiJobAttempt, CiPipeline, CiPreview } from './wire.js'

export interface PreviewOptions {
  includeWorkingChanges: boolean
  packageManager?: 'npm' | 'pnpm'
  budget?: CiBudget
}

interface IssuedPreview {
  projectId: string
  pipelineId: string
  sourceDigest: string
  options: PreviewOptions
  budget: CiBudget
}

interface StoredAttempt {
  attempt: CiAttempt
  idempotencyKey: string
  logs: Record<string, StoredLog>
  budget: CiBudget
  packageManager?: 'npm' | 'pnpm'
}

interface PersistedCi {
  version: 1
  trustedProjects: string[]
  attempts: StoredAttempt[]
}

export type StartRequest = {
  projectId: string
  pipelineId: string
  previewDigest: string
  sourceDigest: string
  idempotencyKey: string
  retryOfAttemptId?: string
  trustProject: boolean
}

export type CiError = { status: 400 | 404 | 409; error: string; detail: string }
const fail = (status: CiError['status'], error: string, detail: string): CiError => ({ status, error, detail })

// Made with the attempt, so a cancel finds it at every moment: queued, between steps, while a
// step runs or while an artifact is read.
interface RunControl {
  cancelled: boolean
  current: RunHandle | null
  stopReading: AbortController
}

function cancelRun(control: RunControl): void {
  control.cancelled = true
  control.current?.cancel()
  control.stopReading.abort()
}

const finished = (state: string) => state !== 'queued' && state !== 'running'

// The history keeps the newest attempts within both bounds (attempts.json's size counts the
// attempts' text), so its cost does not grow with the number of attempts ever run.
export const historyLimits = { attempts: 50, bytes: 8 * 1024 * 1024 }

// A cancelled step gets this long to stop on SIGTERM before it is killed;
// the attempt stays cancellable (a repeated cancel is accepted) until then.
const cancelGraceMs = 2_000

export class CiService {
  private readonly previews = new Map<string, IssuedPreview>()
  private readonly lastSourceDigest = new Map<string, string>()
  private readonly logs = new Map<string, JobLog>()
  private readonly controls = new Map<string, RunControl>()
  private readonly starting = new Map<string, Promise<unknown>>()
  private readonly frozen = new WeakMap<StoredAttempt, { text: string; bytes: number }>()
  private queue: Promise<void> = Promise.resolve()
  private saving: Promise<void> = Promise.resolve()
  private saveTimer: NodeJS.Timeout | null = null
  private stopped = false

  private constructor(
    private readonly folder: TargetFolder,
    private readonly file: string,
    private data: PersistedCi,
    private readonly env: NodeJS.ProcessEnv,
    private readonly stepTimeoutMs: number,
    private readonly groups: ProcessGroups,
  ) {
    for (const stored of data.attempts) {
      for (const [id, log] of Object.entries(stored.logs)) this.logs.set(id, new JobLog(log))
    }
  }

  static async open(folder: TargetFolder, ciDir: string, env: NodeJS.ProcessEnv, stepTimeoutMs: number, groups: ProcessGroups): Promise<CiService> {
    const file = join(ciDir, 'attempts.json')
    await removeLeftoverTemps(file)
    let data: PersistedCi = { version: 1, trustedProjects: [], attempts: [] }
    const text = await readFile(file, 'utf8').catch(() => null)
    if (text !== null) {
      const parsed = parseHistory(text)
      if (parsed !== null) {
        data = parsed
      } else {
        // Keep an unreadable history aside rather than overwrite it.
        const aside = `${file}.unreadable-${Date.now()}`
        await rename(file, aside)
        report(`CI history unreadable, moved to ${aside}; starting with none`)
      }
    }
    const service = new CiService(folder, file, data, env, stepTimeoutMs, groups)
    // Attempts cut off by a previous stop end as interrupted.
    const now = new Date().toISOString()
    for (const { attempt } of data.attempts) {
      if (finished(attempt.state)) continue
      attempt.state = 'interrupted'
      attempt.cancellable = false
      attempt.endedAt = now
      for (const job of attempt.jobs) {
        if (!finished(job.state)) job.state = 'interrupted'
      }
    }
    await service.save()
    return service
  }

  async inspect(packageManager?: 'npm' | 'pnpm'): Promise<Discovered> {
    return discover(this.folder.root, packageManager)
  }

  async preview(projectId: string, pipelineId: string, options: PreviewOptions): Promise<CiPreview | CiError> {
    const found = await this.inspect(options.packageManager)
    if (projectId !== found.inspection.project.projectId) return fail(404, 'no such project', `no project ${projectId}`)
    const pipeline = found.inspection.pipelines.find((p) => p.pipelineId === pipelineId)
    if (pipeline === undefined) return fail(404, 'no such pipeline', `no pipeline ${pipelineId}`)
    const { unreachable: _, ...snapshot } = await snapshotOf(this.folder)
    const budget = options.budget ?? defaultBudget()
    const capabilityFindings = []
    if (!options.includeWorkingChanges) {
      capabilityFindings.push({
        id: 'working-changes',
        disposition: 'note',
        requirement: 'working changes excluded',
        detail: 'local runs use the working tree as it is; working changes are included',
        location: { path: '.' },
      })
    }
    const previewDigest = sha256(JSON.stringify({ pipelineId, source: pipeline.source.sourceDigest, snapshot: snapshot.digest, options, budget }))
    this.previews.set(previewDigest, { projectId, pipelineId, sourceDigest: pipeline.source.sourceDigest, options, budget })
    const previous = this.lastSourceDigest.get(pipelineId)
    this.lastSourceDigest.set(pipelineId, pipeline.source.sourceDigest)
    const supported = pipeline.jobs.some((j) => j.disposition === 'supported')
    return {
      project: { projectId },
      pipeline,
      state: supported ? 'ready' : 'unsupported',
      previewDigest,
      snapshotScope: snapshot,
      budget,
      missingTrust: !this.data.trustedProjects.includes(projectId),
      missingCredentialBindingIds: found.credentialIds.get(pipelineId) ?? [],
      capability: { hostOs: 'linux', architecture: os.arch(), findings: capabilityFindings },
      ...(previous !== undefined && previous !== pipeline.source.sourceDigest
        ? { priorPlanDiff: `pipeline source changed since the previous preview\n- ${previous}\n+ ${pipeline.source.sourceDigest}` }
        : {}),
    }
  }

  // Starts with one idempotency key are taken one after another, so a
  // repeated request that arrives while the first is still starting gets the
  // same attempt instead of a second one.
  start(req: StartRequest): Promise<{ projectId: string; attemptId: string } | CiError> {
    const key = req.idempotencyKey
    const run = (this.starting.get(key) ?? Promise.resolve()).then(() => this.startOnce(req))
    // Settles either way: a start that failed must not fail the next one too.
    const settled: Promise<void> = run.then(
      () => undefined,
      () => undefined,
    ).then(() => {
      if (this.starting.get(key) === settled) this.starting.delete(key)
    })
    this.starting.set(key, settled)
    return run
  }

  private async startOnce(req: StartRequest): Promise<{ projectId: string; attemptId: string } | CiError> {
    const existing = this.data.attempts.find((a) => a.idempotencyKey === req.idempotencyKey)
    if (existing !== undefined) {
      if (existing.attempt.projectId !== req.projectId || existing.attempt.pipelineId !== req.pipelineId) {
        return fail(409, 'idempotency key reused', 'this idempotency key belongs to another run')
      }
      return { projectId: existing.attempt.projectId, attemptId: existing.attempt.attemptId }
    }
    if (!req.trustProject) return fail(400, 'trust required', 'trustProject must be true to run native commands')
    const issued = this.previews.get(req.previewDigest)
    if (issued === undefined || issued.pipelineId !== req.pipelineId || issued.projectId !== req.projectId) {
      return fail(409, 'preview is stale', 'this preview is unknown or expired; review a new preview')
    }
    const found = await this.inspect(issued.options.packageManager)
    if (found.inspection.project.projectId !== req.projectId) return fail(404, 'no such project', `no project ${req.projectId}`)
    const pipeline = found.inspection.pipelines.find((p) => p.pipelineId === req.pipelineId)
    if (pipeline === undefined) return fail(404, 'no such pipeline', `no pipeline ${req.pipelineId}`)
    if (pipeline.source.sourceDigest !== req.sourceDigest || issued.sourceDigest !== req.sourceDigest) {
      return fail(409, 'preview is stale', 'the pipeline source changed since the preview')
    }
    if (!pipeline.jobs.some((j) => j.disposition === 'supported')) {
      return fail(409, 'preview not ready', 'no job of this pipeline can run on this machine')
    }
    if (req.retryOfAttemptId !== undefined && this.find(req.projectId, req.retryOfAttemptId) === undefined) {
      return fail(404, 'no such attempt', `no attempt ${req.retryOfAttemptId} to retry`)
    }
    const { unreachable, ...snapshot }: SnapshotScope & { unreachable: Unreachable[] } = await snapshotOf(this.folder)
    const attemptId = `att-${Date.now().toString(36)}-${randomBytes(3).toString('hex')}`
    const attempt: CiAttempt = {
      projectId: req.projectId,
      attemptId,
      pipelineId: req.pipelineId,
      state: 'queued',
      cancellable: true,
      coverage: pipeline.coverage,
      snapshot: { commitSha: snapshot.commitSha, includesWorkingChanges: snapshot.includesWorkingChanges, digest: snapshot.digest },
      createdAt: new Date().toISOString(),
      ...(req.retryOfAttemptId !== undefined ? { retryOfAttemptId: req.retryOfAttemptId } : {}),
      jobs: pipeline.jobs.map((job) => ({
        jobAttemptId: `${attemptId}-${job.id.replace(/[^A-Za-z0-9_-]/g, '_')}`,
        jobId: job.id,
        state: 'queued',
        steps: job.steps.map((s) => ({ stepId: s.id, state: 'pending' })),
        artifacts: [],
        lastLogCursor: '0',
      })),
      pipeline,
    }
    if (req.retryOfAttemptId !== undefined) reusePassedJobs(attempt, this.find(req.projectId, req.retryOfAttemptId)!.attempt)
    const stored: StoredAttempt = { attempt, idempotencyKey: req.idempotencyKey, logs: {}, budget: issued.budget }
    const logs = attempt.jobs.map((job) => [job.jobAttemptId, new JobLog()] as const)
    // A job sees these, but the digest could only count them by their path.
    for (const [, log] of logs) {
      for (const { path, code } of unreachable) log.line('system', `[corvane] not in the snapshot, could not be read: ${path} (${code})`)
    }
    for (const [id, log] of logs) stored.logs[id] = log.stored
    const trusted = this.data.trustedProjects
    await this.persist((data) => ({
      ...data,
      trustedProjects: trusted.includes(req.projectId) ? trusted : [...trusted, req.projectId],
      attempts: [stored, ...data.attempts],
    }))
    for (const [id, log] of logs) this.logs.set(id, log)
    this.controls.set(attemptId, { cancelled: false, current: null, stopReading: new AbortController() })
    this.queue = this.queue.then(() => this.run(attemptId)).catch((err: unknown) => report(`CI attempt ${attemptId} failed: ${messageOf(err)}`))
    return { projectId: req.projectId, attemptId }
  }

  history(projectId: string): CiAttempt[] {
    return this.data.attempts.filter((a) => a.attempt.projectId === projectId).map((a) => this.withCursors(a.attempt))
  }

  attempt(projectId: string, attemptId: string): CiAttempt | undefined {
    const found = this.find(projectId, attemptId)
    return found === undefined ? undefined : this.withCursors(found.attempt)
  }

  logPage(projectId: string, attemptId: string, jobAttemptId: string, cursor: number | null, limit: number) {
    const found = this.find(projectId, attemptId)
    if (found === undefined || !found.attempt.jobs.some((j) => j.jobAttemptId === jobAttemptId)) return undefined
    return (this.logs.get(jobAttemptId) ?? new JobLog()).page(cursor, limit)
  }

  async cancel(projectId: string, attemptId: string): Promise<CiAttempt | CiError> {
    const found = this.find(projectId, attemptId)
    if (found === undefined) return fail(404, 'no such attempt', `no attempt ${attemptId}`)
    const { attempt } = found
    if (!attempt.cancellable) return fail(409, 'attempt finished', `attempt ${attemptId} is already ${attempt.state}`)
    const control = this.controls.get(attemptId)
    if (control !== undefined && attempt.state !== 'queued') {
      // Stays cancellable until the running step has stopped.
      cancelRun(control)
    } else {
      // Still queued: it never starts, even when its turn comes while this is being saved.
      if (control !== undefined) control.cancelled = true
      const cancelled: StoredAttempt = { ...found, attempt: structuredClone(attempt) }
      finishCancelled(cancelled.attempt)
      await this.persist((data) => ({ ...data, attempts: data.attempts.map((a) => (a === found ? cancelled : a)) }))
      return this.withCursors(cancelled.attempt)
    }
    return this.withCursors(attempt)
  }

  async stop(): Promise<void> {
    this.stopped = true
    for (const control of this.controls.values()) cancelRun(control)
    await this.queue
    if (this.saveTimer) clearTimeout(this.saveTimer)
    await this.save()
  }

  private find(projectId: string, attemptId: string): StoredAttempt | undefined {
    return this.data.attempts.find((a) => a.attempt.projectId === projectId && a.attempt.attemptId === attemptId)
  }

  private withCursors(attempt: CiAttempt): CiAttempt {
    for (const job of attempt.jobs) job.lastLogCursor = String(this.logs.get(job.jobAttemptId)?.end ?? 0)
    return attempt
  }

  // Found by id: a cancel while queued replaces the record. Whatever goes wrong inside, the
  // attempt ends (failed, saying why) and the queue goes on to the next.
  private async run(attemptId: string): Promise<void> {
    const control = this.controls.get(attemptId)!
    try {
      const stored = this.data.attempts.find((a) => a.attempt.attemptId === attemptId)
      if (stored === undefined || stored.attempt.state !== 'queued' || this.stopped) return
      if (control.cancelled) finishCancelled(stored.attempt)
      else await this.runAttempt(stored.attempt, control)
    } finally {
      this.controls.delete(attemptId)
    }
    await this.save().catch((err: unknown) => report(`cannot save the CI history: ${messageOf(err)}`))
  }

  private async runAttempt(attempt: CiAttempt, control: RunControl): Promise<void> {
    attempt.state = 'running'
    attempt.startedAt = new Date().toISOString()
    this.scheduleSave()
    const byId = new Map(attempt.pipeline.jobs.map((j) => [j.id, j]))
    try {
      for (const job of attempt.jobs) {
        const needs = byId.get(job.jobId)?.needs ?? []
        if (needs.length > 0) job.waitReason = { kind: 'needs', detail: `waiting for ${needs.join(', ')}` }
      }
      for (const jobId of topologicalOrder(attempt.pipeline)) {
        if (control.cancelled) break
        const job = attempt.jobs.find((j) => j.jobId === jobId)!
        delete job.waitReason
        if (job.state === 'reused') {
          this.logs.get(job.jobAttemptId)?.line('system', `reused the passed result of ${job.reusedFromAttemptId}`)
          continue
        }
        await this.runJob(attempt, job, byId.get(jobId)!, control)
      }
    } catch (err) {
      // A fault of the runtime's own between steps (a step's own failure is the step's).
      control.current?.cancel()
      this.failUnfinished(attempt, `the runtime could not go on with this attempt: ${messageOf(err)}`)
    }
    if (this.stopped) {
      // The runtime is stopping: the attempt did not finish on its own.
      attempt.state = 'interrupted'
      attempt.cancellable = false
      attempt.endedAt = new Date().toISOString()
      for (const job of attempt.jobs) if (!finished(job.state) || job.state === 'cancelled') job.state = 'interrupted'
    } else if (control.cancelled) {
      finishCancelled(attempt)
    } else {
      const states = attempt.jobs.map((j) => j.state)
      const failedJob = states.some((s) => s === 'failed' || s === 'timed-out' || s === 'blocked')
      attempt.state = failedJob ? 'failed' : states.some((s) => s === 'passed' || s === 'reused') ? 'passed' : 'not-run'
      attempt.cancellable = false
      attempt.endedAt = new Date().toISOString()
    }
  }

  // The job that was running fails with the reason, in its log and on its step; the jobs after
  // it do not run.
  private failUnfinished(attempt: CiAttempt, reason: string): void {
    for (const job of attempt.jobs) {
      if (finished(job.state)) continue
      delete job.waitReason
      if (job.state !== 'running') {
        job.state = 'not-run'
        for (const step of job.steps) step.state = 'not-run'
        continue
      }
      const exit = { exitCode: null, signal: null, reason }
      job.state = 'failed'
      job.exit = exit
      for (const step of job.steps) {
        if (step.state === 'running') Object.assign(step, { state: 'failed', exit })
        else if (step.state === 'pending') step.state = 'not-run'
      }
      this.logs.get(job.jobAttemptId)?.line('system', `[corvane] ${reason}`)
    }
  }

  private async runJob(attempt: CiAttempt, job: CiJobAttempt, def: CiJob, control: RunControl): Promise<void> {
    const log = this.logs.get(job.jobAttemptId)!
    const notRun = () => job.steps.forEach((step) => (step.state = 'not-run'))
    if (def.disposition !== 'supported') {
      job.state = 'not-applicable'
      notRun()
      log.line('system', `job ${def.name} is ${def.disposition}; not run on this machine`)
      return
    }
    const passed = (state?: string) => state === 'passed' || state === 'reused'
    const unmet = def.needs.filter((n) => !passed(attempt.jobs.find((j) => j.jobId === n)?.state))
    if (unmet.length > 0) {
      job.state = 'blocked'
      notRun()
      job.exit = { exitCode: null, signal: null, reason: `needs ${unmet.join(', ')}, which did not pass` }
      return
    }
    const cwd = resolve(this.folder.root, def.environment.workingDirectory)
    if (cwd !== this.folder.root && !cwd.startsWith(this.folder.root + sep)) {
      job.state = 'failed'
      notRun()
      job.exit = { exitCode: null, signal: null, reason: 'the working directory lies outside the project' }
      return
    }
    job.state = 'running'
    this.scheduleSave()
    let jobExit: CiExit = { exitCode: 0, signal: null, reason: null }
    for (const [i, step] of def.steps.entries()) {
      const stepAttempt = job.steps[i]
      if (control.cancelled || jobExit.exitCode !== 0) {
        stepAttempt.state = 'not-run'
        continue
      }
      stepAttempt.state = 'running'
      try {
        if (step.artifact !== undefined) {
          const artifact = await collectArtifact(this.folder.root, step.artifact, `${job.jobAttemptId}-${i + 1}`, control.stopReading.signal)
          stepAttempt.state = artifact === null ? 'skipped' : 'passed'
          if (artifact !== null) job.artifacts.push(artifact)
          log.line('system', artifact === null ? `${step.name}: no file at ${step.artifact.path}; nothing recorded` : `${step.name}: recorded ${artifact.name} (${artifact.sizeBytes} bytes)`)
        } else if (step.kind !== 'run' || step.command === undefined) {
          stepAttempt.state = 'skipped'
          log.line('system', `${step.name}: ${step.actionRef ?? step.kind} is provided by this machine; skipped`)
        } else {
          const exit = await this.runStep(step.command, def.environment.shell, cwd, log, control)
          stepAttempt.exit = exit.exit
          stepAttempt.state = exit.state
        }
      } catch (err) {
        // Anything that breaks a step (its file gone, the project folder removed) fails it.
        const exit: CiExit = { exitCode: null, signal: null, reason: control.cancelled ? 'cancelled' : `${step.name} failed: ${messageOf(err)}` }
        stepAttempt.exit = exit
        stepAttempt.state = control.cancelled ? 'cancelled' : 'failed'
        if (!control.cancelled) log.line('system', `[corvane] ${exit.reason}`)
      }
      const exit = stepAttempt.exit
      if (stepAttempt.state !== 'passed' && stepAttempt.state !== 'skipped' && exit !== undefined) {
        jobExit = { ...exit, exitCode: exit.exitCode === 0 ? null : exit.exitCode }
      }
      this.scheduleSave()
    }
    job.exit = jobExit
    const timedOut = job.steps.some((s) => s.state === 'timed-out')
    job.state = control.cancelled ? 'cancelled' : timedOut ? 'timed-out' : jobExit.exitCode === 0 ? 'passed' : 'failed'
  }

  private async runStep(command: string, shell: string, cwd: string, log: JobLog, control: RunControl): Promise<{ state: string; exit: CiExit }> {
    log.line('system', `$ ${command}`)
    control.current = runProcess({
      command: shell === 'bash' ? 'bash' : 'sh',
      args: ['-c', command],
      cwd,
      env: { ...childEnv(this.env), CI: 'true' },
      timeoutMs: this.stepTimeoutMs,
      maxOutputBytes: maxStepOutputBytes,
      cancelGraceMs: cancelGraceMs,
      onOutput: (stream, text) => log.write(stream, text),
      onTruncated: (stream) => {
        log.flush(stream)
        log.line('system', truncationLine(stream))
      },
      groups: this.groups,
    })
    const outcome = await control.current.done
    control.current = null
    log.flush()
    const reason = outcome.spawnError ?? (outcome.timedOut ? `time limit of ${this.stepTimeoutMs} ms reached` : control.cancelled ? 'cancelled' : null)
    if (outcome.spawnError !== undefined) log.line('system', `[corvane] the step could not start: ${outcome.spawnError}`)
    const state = control.cancelled ? 'cancelled' : outcome.timedOut ? 'timed-out' : outcome.exitCode === 0 ? 'passed' : 'failed'
    return { state, exit: { exitCode: outcome.exitCode, signal: outcome.signal, reason } }
  }

  private scheduleSave(): void {
    if (this.saveTimer !== null) return
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null
      this.save().catch((err: unknown) => report(`cannot save the CI history: ${messageOf(err)}`))
    }, 300)
    this.saveTimer.unref()
  }

  private save(): Promise<void> {
    return this.persist((data) => data)
  }

  // Saves one at a time. `change` makes the next history from the current one; it is taken in
  // only once written, so a request whose record cannot be saved changes nothing. The oldest
  // finished attempts beyond the bounds are dropped whole.
  private persist(change: (data: PersistedCi) => PersistedCi): Promise<void> {
    const run = this.saving
      .catch(() => undefined)
      .then(async () => {
        const next = change(this.data)
        const { text, kept } = this.serialize(next)
        await writeFileAtomic(this.file, text)
        this.data = { ...next, attempts: kept }
        if (kept.length < next.attempts.length) this.forgetDropped()
      })
    this.saving = run
    return run
  }

  // A finished attempt no longer changes, so its text is made once; a save then costs the
  // running attempt's text plus copying the rest.
  private serialize(data: PersistedCi): { text: string; kept: StoredAttempt[] } {
    const pieces: string[] = []
    const kept: StoredAttempt[] = []
    let bytes = 0
    let full = false
    for (const stored of data.attempts) {
      const done = finished(stored.attempt.state)
      let piece = done ? this.frozen.get(stored) : undefined
      if (piece === undefined) {
        for (const job of stored.attempt.jobs) this.logs.get(job.jobAttemptId)?.compact()
        const text = JSON.stringify(stored)
        piece = { text, bytes: Buffer.byteLength(text) }
        if (done) this.frozen.set(stored, piece)
      }
      // The newest attempt stays whatever its size; one that has not finished is never dropped.
      full ||= kept.length > 0 && (kept.length >= historyLimits.attempts || bytes + piece.bytes > historyLimits.bytes)
      if (full && done) continue
      kept.push(stored)
      pieces.push(piece.text)
      bytes += piece.bytes
    }
    const text = `{"version":1,"trustedProjects":${JSON.stringify(data.trustedProjects)},"attempts":[${pieces.join(',')}]}`
    return { text, kept }
  }

  private forgetDropped(): void {
    const live = new Set(this.data.attempts.flatMap((a) => a.attempt.jobs.map((j) => j.jobAttemptId)))
    for (const id of this.logs.keys()) if (!live.has(id)) this.logs.delete(id)
  }
}

function finishCancelled(attempt: CiAttempt): void {
  attempt.state = 'cancelled'
  attempt.cancellable = false
  attempt.endedAt = new Date().toISOString()
  for (const job of attempt.jobs) {
    if (!finished(job.state)) {
      job.state = job.state === 'running' ? 'cancelled' : 'not-run'
      delete job.waitReason
    }
    for (const step of job.steps) if (step.state === 'pending' || step.state === 'running') step.state = 'not-run'
  }
}

function parseHistory(text: string): PersistedCi | null {
  try {
    const value = JSON.parse(text) as Partial<PersistedCi> | null
    if (value?.version !== 1 || !Array.isArray(value.attempts) || !Array.isArray(value.trustedProjects)) return null
    return value as PersistedCi
  } catch {
    return null
  }
}

// A retry on an unchanged snapshot and pipeline source keeps the jobs that
// passed in the retried attempt; the rest run again.
function reusePassedJobs(attempt: CiAttempt, retried: CiAttempt): void {
  if (retried.snapshot.digest !== attempt.snapshot.digest) return
  if (retried.pipeline.source.sourceDigest !== attempt.pipeline.source.sourceDigest) return
  for (const job of attempt.jobs) {
    const before = retried.jobs.find((j) => j.jobId === job.jobId)
    if (before?.state !== 'passed' && before?.state !== 'reused') continue
    job.state = 'reused'
    job.reusedFromAttemptId = before.reusedFromAttemptId ?? retried.attemptId
    job.steps = before.steps.map((step) => ({ ...step }))
    job.artifacts = before.artifacts.map((artifact) => ({ ...artifact }))
    if (before.exit !== undefined) job.exit = { ...before.exit }
  }
}

function defaultBudget(): CiBudget {
  return { maxJobs: 1, cpuUnits: Math.max(1, Math.min(os.cpus().length, 4)), memoryMiB: 2048 }
}

// Jobs in an order that respects `needs`; a cycle or unknown need leaves the
// rest in declaration order (they end up blocked).
function topologicalOrder(pipeline: CiPipeline): string[] {
  const done = new Set<string>()
  const order: string[] = []
  let progress = true
  while (progress) {
    progress = false
    for (const job of pipeline.jobs) {
      if (done.has(job.id)) continue
      if (job.needs.every((n) => done.has(n))) {
        done.add(job.id)
        order.push(job.id)
        progress = true
      }
    }
  }
  for (const job of pipeline.jobs) if (!done.has(job.id)) order.push(job.id)
  return order
}
