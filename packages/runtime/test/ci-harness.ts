// CI helpers shared by the tests: a project folder from files, and a started
// stand-in's CI endpoints.
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { call, tempDir, until, type StandIn } from './harness.js'

export type Attempt = {
  attemptId: string
  state: string
  cancellable: boolean
  jobs: { jobId: string; jobAttemptId: string; state: string; lastLogCursor: string; exit?: { exitCode: number | null } }[]
}

export async function project(files: Record<string, string>): Promise<string> {
  const target = join(await tempDir(), 'target')
  for (const [path, text] of Object.entries(files)) {
    await mkdir(join(target, path, '..'), { recursive: true })
    await writeFile(join(target, path), text)
  }
  return target
}

export async function ciSetup(rt: StandIn) {
  const capability = (await readFile(join(rt.blueprint, '.corvane', 'ci-capability'), 'utf8')).trim()
  const inspection = (await call(rt, '/ci/inspect')).json as { project: { projectId: string }; pipelines: { pipelineId: string; source: { kind: string } }[] }
  const projectId = inspection.project.projectId
  const q = `projectId=${encodeURIComponent(projectId)}`
  const headers = { 'x-corvane-ci-capability': capability }
  const start = async (pipelineId: string, extra: Record<string, unknown> = {}) => {
    const preview = (await call(rt, `/ci/pipelines/${pipelineId}?${q}`)).json as { previewDigest: string; pipeline: { source: { sourceDigest: string } } }
    return call(rt, '/ci/runs', {
      method: 'POST',
      headers,
      json: {
        projectId,
        pipelineId,
        previewDigest: preview.previewDigest,
        sourceDigest: preview.pipeline.source.sourceDigest,
        idempotencyKey: crypto.randomUUID(),
        trustProject: true,
        ...extra,
      },
    })
  }
  const attempt = async (id: string) => (await call(rt, `/ci/runs/${id}?${q}`)).json as Attempt
  const finished = (id: string) =>
    until(async () => {
      const a = await attempt(id)
      return a.state !== 'queued' && a.state !== 'running' ? a : undefined
    })
  return { capability, inspection, projectId, q, headers, start, attempt, finished }
}
