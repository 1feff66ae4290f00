// Saves that outlast a power cut: seen with strace, each save flushes its temporary file, renames
// it over the old one, and then flushes the folder.
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { call, startStandIn, tempDir, until } from './harness.js'
import { ciSetup, project } from './ci-harness.js'

const hasStrace = spawnSync('strace', ['-V'], { stdio: 'ignore' }).status === 0

// The order of the system calls that saved `file`: the temporary file's flush, the rename over
// the file, and the flush of its folder after that.
function saveSteps(trace: string, file: string): string[] {
  const dir = file.slice(0, file.lastIndexOf('/'))
  const base = file.slice(dir.length + 1)
  const temp = `${dir}/.${base}.`
  const steps: string[] = []
  for (const line of trace.split('\n')) {
    if (line.includes(`fsync(`) && line.includes(`<${temp}`) && line.endsWith('= 0')) steps.push('flush temp')
    else if (line.includes(`rename("${temp}`) && line.includes(`"${file}") = 0`)) steps.push('rename')
    else if (line.includes(`fsync(`) && line.includes(`<${dir}>)`) && line.endsWith('= 0') && steps.at(-1) === 'rename') steps.push('flush folder')
  }
  return steps
}

describe('durable saves', () => {
  it('flushes the state and the CI history, then their folders', { skip: !hasStrace && 'strace is not installed' }, async () => {
    const rt = await startStandIn({
      target: await project({ 'package.json': JSON.stringify({ scripts: { test: 'true' } }) }),
      env: { CORVANE_TEST_CONTROLS: '1' },
    })
    const traceFile = join(await tempDir(), 'trace')
    const strace = spawn('strace', ['-f', '-y', '-p', String(rt.child.pid), '-e', 'trace=fsync,fdatasync,rename', '-o', traceFile], { stdio: ['ignore', 'ignore', 'pipe'] })
    try {
      let said = ''
      strace.stderr.on('data', (d: Buffer) => (said += d.toString()))
      await until(async () => /attached/.test(said))
      assert.equal((await call(rt, '/blueprint/generate', { method: 'POST', json: { idea: 'durable' } })).status, 200)
      const ci = await ciSetup(rt)
      await ci.finished(((await ci.start('local-package-test')).json as { attemptId: string }).attemptId)
      const stateFile = join(rt.blueprint, '.corvane', 'state.json')
      const history = join(rt.blueprint, '.corvane', 'ci', 'attempts.json')
      // strace writes as the calls return; wait until both saves are in.
      await until(async () => {
        const trace = await readFile(traceFile, 'utf8').catch(() => '')
        return saveSteps(trace, stateFile).includes('flush folder') && saveSteps(trace, history).includes('flush folder')
      }).catch(() => undefined)
      const trace = await readFile(traceFile, 'utf8')
      for (const file of [stateFile, history]) {
        assert.deepEqual(saveSteps(trace, file).slice(0, 3), ['flush temp', 'rename', 'flush folder'], `${file}:\n${trace.slice(0, 4000)}`)
      }
    } finally {
      strace.kill('SIGINT')
      await new Promise((done) => strace.once('exit', done))
      await rt.stop()
    }
  })
})
