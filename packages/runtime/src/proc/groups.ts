// The process groups of running steps and target runs, kept on disk so that a
// runtime killed outright (where no handler runs) leaves a list behind. The
// next start ends the groups on that list that are still alive before it
// reports their attempts as interrupted.
//
// A group is known by its leader's PID and the leader's start time (clock
// ticks since boot, /proc/<pid>/stat): a number the kernel has since handed to
// another process never matches both, so an unrelated group is never hit.
import { mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { basename, dirname, join } from 'node:path'
import { messageOf, report } from '../diagnostics.js'
import { bootId, isStamp, procEntry, processTable, stampOf, stamped, stillRuns, type ProcEntry, type ProcessStamp } from './stamp.js'

export interface GroupRecord {
  pgid: number
  startTicks: number
  bootId: string
}

export class ProcessGroups {
  private readonly live = new Map<number, GroupRecord>()
  // This runtime, so that a later start can tell whether it still runs.
  private readonly owner: ProcessStamp | undefined

  private constructor(private readonly file: string) {
    this.owner = stampOf(process.pid)
  }

  // Ends what a previous instance left running, then starts an empty list.
  // A list whose writer still runs (a second runtime on the same blueprint)
  // is left alone: those groups are that runtime's to end.
  static async open(file: string): Promise<ProcessGroups> {
    mkdirSync(dirname(file), { recursive: true })
    const groups = new ProcessGroups(file)
    const left = readList(file)
    if (left.owner !== undefined && stillRuns(left.owner)) {
      report(`another runtime (pid ${left.owner.pid}) runs on this blueprint; its processes are left alone`)
    } else {
      const ended = left.groups.filter(endIfAlive)
      if (ended.length > 0) {
        report(`ended ${ended.length} process group(s) left by a previous run`)
        await waitUntilGone(ended, 2_000)
      }
      groups.persist()
    }
    return groups
  }

  // Records a just-spawned group leader (its PID is its group's id).
  add(pid: number): void {
    const startTicks = procEntry(pid)?.startTicks
    if (startTicks === undefined) return
    this.live.set(pid, { pgid: pid, startTicks, bootId: bootId() })
    this.persist()
  }

  remove(pid: number): void {
    if (this.live.delete(pid)) this.persist()
  }

  // Synchronous and tiny: the list must be on disk before the runtime can be
  // killed, and a write that never landed would leave a group unrecorded.
  private persist(): void {
    const temp = join(dirname(this.file), `.${basename(this.file)}.tmp`)
    try {
      writeFileSync(temp, JSON.stringify({ owner: this.owner, groups: [...this.live.values()] }))
      renameSync(temp, this.file)
    } catch (err) {
      rmSync(temp, { force: true })
      report(`cannot record the running process groups: ${messageOf(err)}`)
    }
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null
const isRecord = (v: unknown): v is GroupRecord => stamped(v, 'pgid')

function readList(file: string): { owner?: ProcessStamp; groups: GroupRecord[] } {
  try {
    const value = JSON.parse(readFileSync(file, 'utf8')) as unknown
    if (!isObject(value)) return { groups: [] }
    const groups = Array.isArray(value.groups) ? value.groups.filter(isRecord) : []
    return isStamp(value.owner) ? { owner: value.owner, groups } : { groups }
  } catch {
    return { groups: [] }
  }
}

// The living members of a recorded group: none after a reboot, none when the
// leader's PID now belongs to a process that started at another time, else
// the processes of that group that started no earlier than its leader.
export function membersOf(record: GroupRecord, table: ProcEntry[] = processTable()): number[] {
  if (record.bootId !== bootId()) return []
  const leader = table.find((p) => p.pid === record.pgid)
  if (leader !== undefined && !leader.zombie && leader.startTicks !== record.startTicks) return []
  return table.filter((p) => p.pgrp === record.pgid && !p.zombie && p.startTicks >= record.startTicks).map((p) => p.pid)
}

function endIfAlive(record: GroupRecord): boolean {
  if (membersOf(record).length === 0) return false
  try {
    process.kill(-record.pgid, 'SIGKILL')
    return true
  } catch {
    return false
  }
}

async function waitUntilGone(records: GroupRecord[], timeoutMs: number): Promise<void> {
  const deadline = Date.now() + timeoutMs
  while (Date.now() < deadline) {
    const table = processTable()
    if (records.every((r) => membersOf(r, table).length === 0)) return
    await new Promise((r) => setTimeout(r, 20))
  }
}
