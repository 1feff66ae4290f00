// Finds the project's CI pipelines: GitHub Actions workflows, an explicit
// corvane.ci.yaml, and local validation candidates (a package.json test
// script, a Makefile test target).
import { createHash } from 'node:crypto'
import { existsSync } from 'node:fs'
import { readdir, readFile } from 'node:fs/promises'
import { basename, join } from 'node:path'
import type { LineCounter, Node } from 'yaml'
import type { CiChoice, CiFinding, CiInspection, CiJob, CiLocation, CiPipeline, CiStep } from './wire.js'

export const explicitConfigFile = 'corvane.ci.yaml'
const workflowsDir = '.github/workflows'
// Actions whose work a local run already has (a checkout, the machine's tools).
const localAdapters = [
  'actions/checkout',
  'actions/setup-node',
  'actions/setup-python',
  'actions/cache',
  'pnpm/action-setup',
  'actions/upload-artifact',
  'actions/download-artifact',
]

export interface Discovered {
  inspection: CiInspection
  // Secrets each pipeline refers to, which a local run has no binding for.
  credentialIds: Map<string, string[]>
}

export function projectIdFor(root: string): string {
  return `local-${sha256(root).slice(0, 12)}`
}

export function sha256(text: string | Buffer): string {
  return createHash('sha256').update(text).digest('hex')
}

// Loaded on first use: the YAML library is a large share of start-up time.
let yamlLib: typeof import('yaml') | null = null

export async function discover(root: string, packageManager?: 'npm' | 'pnpm'): Promise<Discovered> {
  yamlLib ??= await import('yaml')
  const projectId = projectIdFor(root)
  const pipelines: CiPipeline[] = []
  const choices: CiChoice[] = []
  const credentialIds = new Map<string, string[]>()

  const workflowFiles = await listWorkflows(root)
  for (const file of workflowFiles) {
    const rel = `${workflowsDir}/${file}`
    const text = await readFile(join(root, rel), 'utf8').catch(() => null)
    if (text === null) continue
    const parsed = parseWorkflow(projectId, rel, text)
    if (typeof parsed === 'string') {
      choices.push({ id: `workflow-unreadable:${file}`, detail: `Cannot read the workflow: ${parsed}`, location: { path: rel } })
      continue
    }
    // ci.yml beside ci.yaml would share an id; the later one keeps its extension.
    if (pipelines.some((p) => p.pipelineId === parsed.pipelineId)) parsed.pipelineId = `actions-${slug(file)}`
    pipelines.push(parsed)
    credentialIds.set(parsed.pipelineId, secretsIn(text))
  }

  const explicitText = await readFile(join(root, explicitConfigFile), 'utf8').catch(() => null)
  if (explicitText !== null) {
    const parsed = parseExplicit(projectId, explicitText)
    if (typeof parsed === 'string') {
      choices.push({ id: 'explicit-unreadable', detail: `Cannot read ${explicitConfigFile}: ${parsed}`, location: { path: explicitConfigFile } })
    } else {
      pipelines.push(parsed)
    }
  }

  const pkgText = await readFile(join(root, 'package.json'), 'utf8').catch(() => null)
  if (pkgText !== null) {
    const npmLock = existsSync(join(root, 'package-lock.json'))
    const pnpmLock = existsSync(join(root, 'pnpm-lock.yaml'))
    if (npmLock && pnpmLock && packageManager === undefined) {
      choices.push({
        id: 'package-manager',
        detail: 'Both package-lock.json and pnpm-lock.yaml are present; choose a package manager in the preview settings',
        location: { path: 'package.json' },
      })
    }
    const pm = packageManager ?? (pnpmLock && !npmLock ? 'pnpm' : 'npm')
    const candidate = packageScriptCandidate(projectId, pkgText, pm)
    if (candidate !== null) pipelines.push(candidate)
  }

  const makeText = await readFile(join(root, 'Makefile'), 'utf8').catch(() => null)
  if (makeText !== null) {
    const line = makeText.split('\n').findIndex((l) => /^test\s*:/.test(l))
    if (line >= 0) {
      pipelines.push(
        localPipeline(projectId, 'local-make-test', 'Makefile test target', 'makefile', 'Makefile', line + 1, 'make test', makeText),
      )
    }
  }

  return {
    inspection: {
      project: { projectId, displayName: basename(root) || root, root, unresolvedChoices: choices },
      pipelines,
    },
    credentialIds,
  }
}

async function listWorkflows(root: string): Promise<string[]> {
  try {
    return (await readdir(join(root, workflowsDir))).filter((f) => /\.ya?ml$/.test(f)).sort()
  } catch {
    return []
  }
}

function secretsIn(text: string): string[] {
  const ids = new Set<string>()
  for (const m of text.matchAll(/secrets\.([A-Za-z_][A-Za-z0-9_]*)/g)) {
    if (m[1] !== 'GITHUB_TOKEN') ids.add(m[1])
  }
  return [...ids].sort()
}

function slug(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'pipeline'
}

function lineOf(node: Node | null | undefined, lines: LineCounter): number | undefined {
  const at = node?.range?.[0]
  return at === undefined ? undefined : lines.linePos(at).line
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : undefined
}

// A step that is not a mapping (an empty "-" item, a bare word) becomes an
// empty one, which reads as an unsupported step instead of failing discovery.
function rawSteps(value: unknown): Record<string, unknown>[] {
  if (!Array.isArray(value)) return []
  return value.map((step) => (typeof step === 'object' && step !== null && !Array.isArray(step) ? (step as Record<string, unknown>) : {}))
}

function parseWorkflow(projectId: string, rel: string, source: string): CiPipeline | string {
  const { LineCounter, parseDocument, isMap, isScalar, isSeq } = yamlLib!
  const lines = new LineCounter()
  const doc = parseDocument(source, { lineCounter: lines, prettyErrors: false })
  if (doc.errors.length > 0) return doc.errors[0].message
  const root = doc.contents
  if (!isMap(root)) return 'the workflow is not a mapping'
  const value = doc.toJS() as Record<string, unknown>
  const jobsNode = root.get('jobs', true)
  if (!isMap(jobsNode)) return 'the workflow has no jobs'
  const stem = basename(rel).replace(/\.ya?ml$/, '')
  const pipelineId = `actions-${slug(stem)}`
  const findings: CiFinding[] = []
  const uncovered: string[] = []
  const jobs: CiJob[] = []
  for (const pair of jobsNode.items) {
    const jobId = isScalar(pair.key) ? String(pair.key.value) : ''
    const jobNode = pair.value
    if (jobId === '' || !isMap(jobNode)) continue
    const job = (value.jobs as Record<string, Record<string, unknown>>)[jobId] ?? {}
    const location: CiLocation = { path: rel, line: lineOf(pair.key as Node, lines) }
    const runsOn = text(job['runs-on']) ?? (Array.isArray(job['runs-on']) ? job['runs-on'].join(',') : 'ubuntu-latest')
    const linuxHost = /ubuntu|linux|self-hosted/i.test(runsOn)
    const defaults = (job.defaults as { run?: Record<string, unknown> } | undefined)?.run ?? {}
    const stepsNode = jobNode.get('steps', true)
    const steps: CiStep[] = []
    rawSteps(job.steps).forEach((step, i) => {
      const stepNode = isSeq(stepsNode) ? (stepsNode.items[i] as Node) : undefined
      const stepLocation: CiLocation = { path: rel, line: lineOf(stepNode, lines) }
      const id = text(step.id) ?? `step-${i + 1}`
      const run = text(step.run)
      const uses = text(step.uses)
      if (run !== undefined) {
        steps.push({ id, name: text(step.name) ?? run.split('\n')[0], kind: 'run', command: run, location: stepLocation })
      } else if (uses !== undefined && localAdapters.some((a) => uses.split('@')[0] === a)) {
        const adapter: CiStep = { id, name: text(step.name) ?? uses, kind: 'adapter', actionRef: uses, location: stepLocation }
        const upload = uses.split('@')[0] === 'actions/upload-artifact' ? (step.with as Record<string, unknown> | undefined) : undefined
        const uploadPath = text(upload?.path)
        if (uploadPath !== undefined) adapter.artifact = { name: text(upload?.name) ?? 'artifact', path: uploadPath }
        steps.push(adapter)
      } else {
        const ref = uses ?? 'unknown step'
        steps.push({ id, name: text(step.name) ?? ref, kind: 'unsupported', actionRef: ref, location: stepLocation })
        uncovered.push(`${jobId}: ${ref}`)
        findings.push({
          id: `unsupported-step:${jobId}:${id}`,
          disposition: 'unsupported',
          requirement: `step ${text(step.name) ?? id}`,
          detail: `${ref} has no local equivalent`,
          location: stepLocation,
        })
      }
    })
    if (!linuxHost) {
      uncovered.push(`${jobId}: runs-on ${runsOn}`)
      findings.push({
        id: `unsupported-host:${jobId}`,
        disposition: 'unsupported',
        requirement: `job ${jobId}`,
        detail: `runs-on ${runsOn} cannot run on this Linux machine`,
        location,
      })
    }
    const needs = Array.isArray(job.needs) ? job.needs.map(String) : text(job.needs) !== undefined ? [text(job.needs)!] : []
    jobs.push({
      id: jobId,
      name: text(job.name) ?? jobId,
      disposition: !linuxHost ? 'unsupported-host' : steps.some((s) => s.kind === 'unsupported') ? 'unsupported-step' : 'supported',
      needs,
      environment: { hostOs: 'linux', shell: text(defaults.shell) ?? 'sh', workingDirectory: text(defaults['working-directory']) ?? '.' },
      resources: { cpuUnits: 1, memoryMiB: 1024, exclusiveKeys: [] },
      steps,
    })
  }
  return {
    pipelineId,
    projectId,
    name: text(value.name) ?? stem,
    source: { kind: 'actions', locations: [{ path: rel, line: 1 }], sourceDigest: sha256(`${rel}\n${source}`) },
    coverage: { scope: 'workflow', state: uncovered.length === 0 ? 'complete' : 'partial', uncoveredSourceRequirements: uncovered },
    jobs,
    findings,
  }
}

function parseExplicit(projectId: string, source: string): CiPipeline | string {
  const doc = yamlLib!.parseDocument(source, { prettyErrors: false })
  if (doc.errors.length > 0) return doc.errors[0].message
  const value = doc.toJS() as { name?: unknown; jobs?: Record<string, Record<string, unknown>> } | null
  if (value === null || typeof value !== 'object' || typeof value.jobs !== 'object' || value.jobs === null) {
    return 'the file needs a "jobs" mapping'
  }
  const jobs: CiJob[] = []
  for (const [jobId, job] of Object.entries(value.jobs)) {
    if (job === null || typeof job !== 'object') continue
    const steps: CiStep[] = rawSteps(job.steps).map((step, i) => {
      const run = text(step.run)
      const id = text(step.id) ?? `step-${i + 1}`
      return run !== undefined
        ? { id, name: text(step.name) ?? run.split('\n')[0], kind: 'run', command: run, location: { path: explicitConfigFile } }
        : { id, name: text(step.name) ?? id, kind: 'unsupported', actionRef: 'step without run', location: { path: explicitConfigFile } }
    })
    const needs = Array.isArray(job.needs) ? job.needs.map(String) : text(job.needs) !== undefined ? [text(job.needs)!] : []
    jobs.push({
      id: jobId,
      name: text(job.name) ?? jobId,
      disposition: steps.every((s) => s.kind === 'run') ? 'supported' : 'unsupported-step',
      needs,
      environment: { hostOs: 'linux', shell: 'sh', workingDirectory: text(job['working-directory']) ?? '.' },
      resources: { cpuUnits: 1, memoryMiB: 1024, exclusiveKeys: [] },
      steps,
    })
  }
  return {
    pipelineId: 'explicit',
    projectId,
    name: text(value.name) ?? 'Corvane checks',
    source: { kind: 'explicit', locations: [{ path: explicitConfigFile, line: 1 }], sourceDigest: sha256(`${explicitConfigFile}\n${source}`) },
    coverage: { scope: 'explicit', state: 'complete', uncoveredSourceRequirements: [] },
    jobs,
    findings: [],
  }
}

const npmDefaultTest = /no test specified/

function packageScriptCandidate(projectId: string, source: string, pm: 'npm' | 'pnpm'): CiPipeline | null {
  let pkg: { scripts?: Record<string, unknown> }
  try {
    pkg = JSON.parse(source) as typeof pkg
  } catch {
    return null
  }
  const test = pkg?.scripts?.test
  if (typeof test !== 'string' || test.trim() === '' || npmDefaultTest.test(test)) return null
  const line = source.split('\n').findIndex((l) => /"test"\s*:/.test(l))
  return localPipeline(projectId, 'local-package-test', 'package.json test script', 'package-script', 'package.json', line + 1, `${pm} test`, source)
}

function localPipeline(
  projectId: string,
  pipelineId: string,
  name: string,
  kind: string,
  path: string,
  line: number,
  command: string,
  source: string,
): CiPipeline {
  const location: CiLocation = line > 0 ? { path, line } : { path }
  return {
    pipelineId,
    projectId,
    name,
    source: { kind, locations: [location], sourceDigest: sha256(`${path}\n${command}\n${source}`) },
    coverage: { scope: 'local-validation', state: 'candidate', uncoveredSourceRequirements: [] },
    jobs: [
      {
        id: 'test',
        name: command,
        disposition: 'supported',
        needs: [],
        environment: { hostOs: 'linux', shell: 'sh', workingDirectory: '.' },
        resources: { cpuUnits: 1, memoryMiB: 1024, exclusiveKeys: [] },
        steps: [{ id: 'test', name: command, kind: 'run', command, location }],
      },
    ],
    findings: [],
  }
}
