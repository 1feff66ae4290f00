// Who a process is: its PID, its start time (clock ticks since boot, from /proc/<pid>/stat) and
// the boot it belongs to. A PID the kernel has since handed to another process never matches
// all three, so a record made of them never names a stranger.
import { readdirSync, readFileSync } from 'node:fs'

export interface ProcessStamp {
  pid: number
  startTicks: number
  bootId: string
}

export interface ProcEntry {
  pid: number
  pgrp: number
  startTicks: number
  zombie: boolean
}

export function stampOf(pid: number): ProcessStamp | undefined {
  const startTicks = procEntry(pid)?.startTicks
  return startTicks === undefined ? undefined : { pid, startTicks, bootId: bootId() }
}

export function stillRuns(stamp: ProcessStamp): boolean {
  const entry = procEntry(stamp.pid)
  return stamp.bootId === bootId() && entry !== undefined && !entry.zombie && entry.startTicks === stamp.startTicks
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null
export const stamped = (v: unknown, id: string): boolean =>
  isObject(v) && Number.isInteger(v[id]) && (v[id] as number) > 1 && Number.isInteger(v.startTicks) && typeof v.bootId === 'string'
export const isStamp = (v: unknown): v is ProcessStamp => stamped(v, 'pid')

let cachedBootId: string | undefined
export function bootId(): string {
  cachedBootId ??= readText('/proc/sys/kernel/random/boot_id').trim()
  return cachedBootId
}

function readText(path: string): string {
  try {
    return readFileSync(path, 'utf8')
  } catch {
    return ''
  }
}

// /proc/<pid>/stat: the command name sits in parentheses and may hold spaces
// or parentheses itself, so the fields are counted from the last ")".
export function parseStat(text: string): Omit<ProcEntry, 'pid'> | undefined {
  const close = text.lastIndexOf(')')
  if (close === -1) return undefined
  const f = text.slice(close + 2).split(' ')
  const pgrp = Number(f[2])
  const startTicks = Number(f[19])
  if (!Number.isInteger(pgrp) || !Number.isInteger(startTicks)) return undefined
  return { pgrp, startTicks, zombie: f[0] === 'Z' || f[0] === 'X' }
}

export function procEntry(pid: number): ProcEntry | undefined {
  const stat = parseStat(readText(`/proc/${pid}/stat`))
  return stat === undefined ? undefined : { pid, ...stat }
}

export function processTable(): ProcEntry[] {
  let names: string[]
  try {
    names = readdirSync('/proc')
  } catch {
    return []
  }
  const table: ProcEntry[] = []
  for (const name of names) {
    if (!/^\d+$/.test(name)) continue
    const entry = procEntry(Number(name))
    if (entry !== undefined) table.push(entry)
  }
  return table
}
