// Live answers of a stand-in fed through the web interface's own strict
// decoders, beside the contract test's independent checks: a field the
// interface rejects shows here even when both sides read the tables alike.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, it } from 'node:test'
import { tsImport } from 'tsx/esm/api'
import { call, startStandIn, tempDir, type StandIn } from './harness.js'

const recordsFile = fileURLToPath(new URL('../../../../ui/src/api/records.ts', import.meta.url))

type Decoder = (value: unknown) => unknown

describe('interface decoders', { skip: !existsSync(recordsFile) && 'no ui/ beside the runtime' }, () => {
  let rt: StandIn
  let d: Record<string, Decoder>
  before(async () => {
    d = (await tsImport(recordsFile, import.meta.url)) as Record<string, Decoder>
    const target = join(await tempDir(), 'target')
    await mkdir(target, { recursive: true })
    await writeFile(join(target, 'hello.js'), 'console.log("hi")')
    rt = await startStandIn({ target })
  })
  after(() => rt.stop())

  // A decoder answers its INVALID symbol for a payload it rejects.
  const accepts = (decoder: string, value: unknown, what: string) =>
    assert.notEqual(typeof d[decoder](value), 'symbol', `${what} rejected by ${decoder}: ${JSON.stringify(value)?.slice(0, 400)}`)

  it('accepts every read', async () => {
    const reads: [string, string][] = [
      ['/status', 'decodeRuntimeStatus'],
      ['/plans', 'decodePlanList'],
      ['/decisions?limit=200', 'decodeDecisionList'],
      ['/halts', 'decodeHaltList'],
      ['/system/resources', 'decodeSystemResources'],
      ['/system/providers', 'decodeProviderStatus'],
      ['/system/launch', 'decodeLaunchChecks'],
      ['/target/files', 'decodeTargetListing'],
      ['/target/file?path=hello.js', 'decodeTargetFileContent'],
    ]
    for (const [path, decoder] of reads) accepts(decoder, (await call(rt, path)).json, path)
    const plans = (await call(rt, '/plans')).json as { plan_id: string }[]
    for (const p of plans) accepts('decodePlanDetail', (await call(rt, `/plans/${encodeURIComponent(p.plan_id)}`)).json, p.plan_id)
    const decisions = (await call(rt, '/decisions?limit=500')).json as { decision_id: string }[]
    for (const x of decisions) accepts('decodeDecisionDetail', (await call(rt, `/decisions/${x.decision_id}`)).json, x.decision_id)
  })

  it('accepts every action', async () => {
    const post = (path: string, json: unknown = {}) => call(rt, path, { method: 'POST', json }).then((a) => a.json)
    accepts('decodeGenerateResult', await post('/blueprint/generate', { idea: 'tags for todos' }), 'generate')
    accepts('decodeTargetRunResult', await post('/target/run', { path: 'hello.js' }), 'target-run')
    const halt = ((await call(rt, '/halts')).json as { plan_id: string }[])[0]
    accepts('decodeOkAnswer', await post(`/resume/${encodeURIComponent(halt.plan_id)}`, { input: 'go on' }), 'resume')
    accepts('decodePauseAnswer', await post('/pause'), 'pause')
    accepts('decodeOkAnswer', await post('/shutdown'), 'shutdown')
  })
})
