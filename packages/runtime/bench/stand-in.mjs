// Starts the built stand-in for a benchmark and times its start until it listens; runs its CI.
import { spawn } from 'node:child_process'
import { readFile } from 'node:fs/promises'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const bin = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist', 'bin.js')

export async function startStandIn(blueprint, target) {
  const began = performance.now()
  const child = spawn(process.execPath, [bin, 'run', '--blueprint', blueprint, '--target', target], {
    env: { ...process.env, CORVANE_RUNTIME_PORT: '0', CORVANE_SIM_SPEED: '0' },
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const port = await new Promise((resolve, reject) => {
    let out = ''
    child.stdout.on('data', (d) => {
      out += d
      const m = /127\.0\.0\.1:(\d+)\//.exec(out)
      if (m) resolve(Number(m[1]))
    })
    child.once('exit', (code) => reject(new Error(`stand-in exited with ${code}`)))
  })
  const stop = () => new Promise((resolve) => (child.once('exit', resolve), child.kill('SIGTERM')))
  return { child, url: `http://127.0.0.1:${port}`, startMs: performance.now() - began, stop }
}

// The CI side of a started stand-in: the project's query and a start of one pipeline.
export async function ciOf(rt, blueprint, pipelineId = 'explicit') {
  const capability = (await readFile(join(blueprint, '.corvane', 'ci-capability'), 'utf8')).trim()
  const projectId = (await (await fetch(`${rt.url}/ci/inspect`)).json()).project.projectId
  const q = `projectId=${encodeURIComponent(projectId)}`
  const startAttempt = async () => {
    const preview = await (await fetch(`${rt.url}/ci/pipelines/${pipelineId}?${q}`)).json()
    const res = await fetch(`${rt.url}/ci/runs`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-corvane-ci-capability': capability },
      body: JSON.stringify({
        projectId,
        pipelineId,
        previewDigest: preview.previewDigest,
        sourceDigest: preview.pipeline.source.sourceDigest,
        idempotencyKey: crypto.randomUUID(),
        trustProject: true,
      }),
    })
    return (await res.json()).attemptId
  }
  return { q, startAttempt }
}
