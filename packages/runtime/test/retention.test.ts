// The log window, the record of process groups and the snapshot digest, without a running stand-in.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { JobLog, lineCutMark, maxLineLength, retainedChars, retainedLines } from '../src/ci/logs.js'
import { membersOf } from '../src/proc/groups.js'
import { snapshotOf } from '../src/ci/snapshot.js'
import { TargetFolder } from '../src/target/folder.js'
import { tempDir } from './harness.js'
import { parseStat } from '../src/proc/stamp.js'

const texts = (log: JobLog) => log.page(null, 1 << 30).entries.map((e) => `${e.stream}:${e.text}`)

describe('log window', () => {
  it('splits lines across chunks and streams alike', () => {
    const cases: [string, [string, string][], string[]][] = [
      ['whole lines', [['stdout', 'a\nb\n']], ['stdout:a', 'stdout:b']],
      ['a line over chunks', [['stdout', 'he'], ['stdout', 'llo\nwo'], ['stdout', 'rld']], ['stdout:hello', 'stdout:world']],
      ['streams apart', [['stdout', 'out'], ['stderr', 'err\n'], ['stdout', '\n']], ['stderr:err', 'stdout:out']],
      ['empty lines', [['stdout', '\n\nx\n']], ['stdout:', 'stdout:', 'stdout:x']],
    ]
    for (const [what, chunks, want] of cases) {
      const log = new JobLog()
      for (const [stream, chunk] of chunks) log.write(stream, chunk)
      log.flush()
      assert.deepEqual(texts(log), want, what)
    }
  })

  it('cuts a long line, whole or in pieces, without splitting a character', () => {
    const long = 'x'.repeat(maxLineLength - 1) + '😀' + 'tail'
    for (const pieces of [[long + '\n'], [long.slice(0, 1000), long.slice(1000), '\n']]) {
      const log = new JobLog()
      for (const piece of pieces) log.write('stdout', piece)
      const [line] = log.page(null, 1 << 30).entries
      assert.equal(line!.text, 'x'.repeat(maxLineLength - 1) + lineCutMark)
    }
  })

  it('keeps the newest lines within both bounds, and cursors stay absolute', () => {
    const log = new JobLog()
    const total = retainedLines * 3 + 7
    for (let i = 0; i < total; i++) log.line('stdout', String(i))
    assert.equal(log.end, total)
    assert.equal(log.first, total - retainedLines)
    const page = log.page(5, 10)
    assert.equal(page.omittedBefore, true)
    assert.equal(page.entries[0]!.text, String(total - retainedLines))
    // What is stored is the window alone.
    log.compact()
    assert.equal(log.stored.entries.length, retainedLines)
    assert.equal(log.stored.first, total - retainedLines)

    const wide = new JobLog()
    const line = 'y'.repeat(100_000)
    for (let i = 0; i < 50; i++) wide.line('stdout', line)
    assert.equal(wide.end - wide.first, Math.floor(retainedChars / line.length))
    // A history stored before these bounds is trimmed to them.
    const entries = Array.from({ length: retainedLines + 5 }, (_, i) => ({ stream: 'stdout', text: String(i) }))
    entries.push({ stream: 'stdout', text: 'z'.repeat(3 * maxLineLength) })
    const old = new JobLog({ first: 0, entries })
    assert.equal(old.first, 6)
    assert.equal(old.page(old.end - 1, 1).entries[0]!.text, 'z'.repeat(maxLineLength) + lineCutMark)
  })
})

describe('process groups', () => {
  const boot = readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim()
  const record = { pgid: 500, startTicks: 1000, bootId: boot }
  const proc = (pid: number, pgrp: number, startTicks: number, zombie = false) => ({ pid, pgrp, startTicks, zombie })

  it('finds only the members of the recorded group', () => {
    const cases: [string, typeof record, ReturnType<typeof proc>[], number[]][] = [
      ['leader and job alive', record, [proc(500, 500, 1000), proc(501, 500, 1005), proc(9, 9, 1)], [500, 501]],
      ['leader gone, job alive', record, [proc(501, 500, 1005)], [501]],
      ['zombies do not count', record, [proc(500, 500, 1000, true), proc(501, 500, 1005, true)], []],
      ['the PID now belongs to another process', record, [proc(500, 500, 4000), proc(501, 500, 4001)], []],
      ['an older process in a group of that number', record, [proc(501, 500, 10)], []],
      ['another boot', { ...record, bootId: 'elsewhere' }, [proc(500, 500, 1000)], []],
    ]
    for (const [what, r, table, want] of cases) assert.deepEqual(membersOf(r, table), want, what)
  })

  it('reads a stat line whose command holds spaces and parentheses', () => {
    const fields = ['S', '1', '4242', '4242', ...Array(15).fill('0'), '987654', '0']
    assert.deepEqual(parseStat(`4242 (a (b) c) ${fields.join(' ')}`), { pgrp: 4242, startTicks: 987654, zombie: false })
    assert.equal(parseStat(''), undefined)
  })
})

describe('snapshot digest', () => {
  it('stays the same for a tree at rest and tells a same-size rewrite made right after it', async () => {
    const root = await tempDir()
    await mkdir(join(root, 'src'))
    await writeFile(join(root, 'src', 'a.txt'), 'ok\n')
    const folder = await TargetFolder.open(root)
    const first = (await snapshotOf(folder)).digest
    assert.equal((await snapshotOf(folder)).digest, first)
    // Within the same tick of the clock that stamps files, if the digest allowed it.
    await writeFile(join(root, 'src', 'a.txt'), 'no\n')
    const edited = (await snapshotOf(folder)).digest
    assert.notEqual(edited, first)
    assert.equal((await snapshotOf(folder)).digest, edited)
  })
})
