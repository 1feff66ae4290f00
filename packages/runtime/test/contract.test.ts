// Every answer of a running stand-in, checked against the record tables.
import assert from 'node:assert/strict'
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { call, startStandIn, tempDir, type StandIn } from './harness.js'
import * as S from './schema.js'

function conforms(check: S.Check, value: unknown, what: string): void {
  assert.deepEqual(S.problems(check, value), [], `${what}: ${JSON.stringify(value)?.slice(0, 400)}`)
}

async function expectError(rt: StandIn, path: string, status: number, phrases: string[], init = {}): Promise<void> {
  const a = await call(rt, path, init)
  assert.equal(a.status, status, `${path}: ${a.text}`)
  conforms(S.ErrorBody, a.json, path)
  const body = a.json as { error: string; detail: string }
  const words = `${body.error} ${body.detail}`.toLowerCase()
  for (const phrase of phrases) assert.ok(words.includes(phrase), `${path}: "${words}" lacks "${phrase}"`)
}

describe('contract', () => {
  let rt: StandIn
  before(async () => {
    const target = join(await tempDir(), 'target')
    await mkdir(join(target, 'site'), { recursive: true })
    await writeFile(join(target, 'site', 'index.html'), '<h1>hi</h1>')
    await writeFile(join(target, 'hello.js'), 'console.log("hi")')
    await writeFile(join(target, 'notes.txt'), 'notes')
    await writeFile(join(target, 'big.txt'), 'x'.repeat(1024 * 1024 + 1))
    await writeFile(join(target, 'package.json'), JSON.stringify({ scripts: { test: 'echo ok' } }))
    rt = await startStandIn({ target })
  })
  after(() => rt.stop())

  it('answers the read endpoints with well-formed records', async () => {
    const table: [string, S.Check][] = [
      ['/status', S.RuntimeStatus],
      ['/plans', S.list(S.PlanSummary)],
      ['/decisions?limit=200', S.list(S.DecisionSummary)],
      ['/halts', S.list(S.HaltNotice)],
      ['/system/resources', S.SystemResources],
      ['/system/providers', S.ProviderStatus],
      ['/system/launch', S.LaunchChecks],
      ['/target/files', S.TargetListing],
      ['/target/file?path=notes.txt', S.TargetFileContent],
    ]
    for (const [path, check] of table) {
      const a = await call(rt, path)
      assert.equal(a.status, 200, `${path}: ${a.text}`)
      assert.match(a.headers.get('content-type') ?? '', /application\/json/)
      conforms(check, a.json, path)
    }
    // The launch checks have run: the interface's launch poll sees them settle.
    const launch = (await call(rt, '/system/launch')).json as { nodes: { checkedAt: string | null } }
    assert.ok(!Number.isNaN(Date.parse(launch.nodes.checkedAt ?? '')), JSON.stringify(launch.nodes))
    const plans = (await call(rt, '/plans')).json as { plan_id: string; decisions: string[] }[]
    assert.ok(plans.length > 0)
    for (const p of plans) conforms(S.PlanDetail, (await call(rt, `/plans/${encodeURIComponent(p.plan_id)}`)).json, p.plan_id)
    const decisions = (await call(rt, '/decisions?limit=3')).json as { decision_id: string }[]
    assert.equal(decisions.length, 3)
    for (const d of decisions) conforms(S.DecisionDetail, (await call(rt, `/decisions/${d.decision_id}`)).json, d.decision_id)
    assert.ok(((await call(rt, '/halts')).json as unknown[]).length > 0, 'a fresh blueprint shows a halt')
  })

  it('leaves optional fields out rather than sending null', async () => {
    const walk = (v: unknown, path: string, nullable: Set<string>): void => {
      if (v === null) assert.ok(nullable.has(path.replace(/\[\d+\]/g, '[]')), `null at ${path}`)
      else if (Array.isArray(v)) v.forEach((x, i) => walk(x, `${path}[${i}]`, nullable))
      else if (typeof v === 'object') for (const [k, x] of Object.entries(v)) walk(x, `${path}.${k}`, nullable)
    }
    walk((await call(rt, '/plans')).json, '$', new Set(['$[].phase']))
    walk((await call(rt, '/status')).json, '$', new Set())
    walk((await call(rt, '/decisions')).json, '$', new Set())
  })

  it('answers the actions with their records', async () => {
    const gen = await call(rt, '/blueprint/generate', { method: 'POST', json: { idea: 'a todo list with tags' } })
    assert.equal(gen.status, 200, gen.text)
    conforms(S.GenerateResult, gen.json, 'generate')
    assert.equal((gen.json as { source: string }).source, 'template')
    const run = await call(rt, '/target/run', { method: 'POST', json: { path: 'hello.js' } })
    conforms(S.TargetRunResult, run.json, 'target-run')
    assert.equal((run.json as { stdout: string }).stdout, 'hi\n')
    const halts = (await call(rt, '/halts')).json as { plan_id: string }[]
    const resumed = await call(rt, `/resume/${halts[0].plan_id}`, { method: 'POST', json: {} })
    conforms(S.OkAnswer, resumed.json, 'resume')
    for (const path of ['/pause']) conforms(S.OkAnswer, (await call(rt, path, { method: 'POST', body: '{}' })).json, path)
  })

  it('answers failures with the status and words the interface classifies', async () => {
    await expectError(rt, '/plans/EP-9999', 404, ['not found'])
    await expectError(rt, '/plans/a%2Fb', 404, ['not found'])
    await expectError(rt, '/decisions/D-9999', 404, ['not found'])
    await expectError(rt, '/target/file?path=missing.txt', 404, ['file', 'not found'])
    await expectError(rt, '/target/run', 404, ['file', 'not found'], { method: 'POST', json: { path: 'missing.js' } })
    await expectError(rt, '/target/file?path=big.txt', 413, [])
    await expectError(rt, '/target/run', 415, [], { method: 'POST', json: { path: 'notes.txt' } })
    await expectError(rt, '/target/file?path=..%2Fx', 400, [])
    await expectError(rt, '/resume/EP-0001', 409, [], { method: 'POST', json: {} })
    await expectError(rt, '/resume/EP-0001', 400, [], { method: 'POST', body: '{not json' })
    // Unknown paths under an API prefix are API errors, whether or not an interface is served.
    for (const path of ['/system/nope', '/plans/EP-0001/nope', '/ci/inspect/x'])
      await expectError(rt, path, 404, ['not found'])
    // Forms and sandboxed pages can only send simple types; those never act.
    for (const type of ['text/plain', 'application/x-www-form-urlencoded', 'multipart/form-data; boundary=x']) {
      await expectError(rt, '/target/run', 415, [], { method: 'POST', headers: { 'content-type': type }, body: '{"path":"hello.js"}' })
      await expectError(rt, '/shutdown', 415, [], { method: 'POST', headers: { 'content-type': type }, body: '{}' })
    }
    assert.equal((await call(rt, '/status')).status, 200)
    await expectError(rt, '/blueprint/generate', 400, [], { method: 'POST', json: { idea: '  ' } })
    await expectError(rt, '/ci/runs', 403, [], { method: 'POST', json: {} })
    const big = 'x'.repeat(1024 * 1024 + 10)
    await expectError(rt, '/blueprint/generate', 413, [], { method: 'POST', json: { idea: big } })
  })

  it('says "target not configured" when run without --target', async () => {
    const bare = await startStandIn({ args: ['run', '--blueprint', join(await tempDir(), 'bp')] })
    try {
      for (const path of ['/target/files', '/target/file?path=a.txt']) await expectError(bare, path, 404, ['target', 'not configured'])
      await expectError(bare, '/target/run', 404, ['target', 'not configured'], { method: 'POST', json: { path: 'a.js' } })
    } finally {
      await bare.stop()
    }
  })

  it('answers unknown CI pipelines and runs with an error body', async () => {
    const inspection = (await call(rt, '/ci/inspect')).json as { project: { projectId: string } }
    const q = `projectId=${encodeURIComponent(inspection.project.projectId)}`
    await expectError(rt, `/ci/pipelines/nope?${q}`, 404, [])
    await expectError(rt, `/ci/runs/nope?${q}`, 404, [])
  })
})
