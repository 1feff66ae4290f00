// Launch checks in words: when they have settled, the indicator's parts and its tooltip.
import type { LaunchChecks } from '../api/records'

const settledWarmup: readonly string[] = ['ready', 'failed', 'no-model', 'unsupported', 'disabled']
const settledUpdate: readonly string[] = ['disabled', 'throttled', 'up-to-date', 'updated', 'failed']
const settledSummary: readonly string[] = ['skipped', 'done', 'failed']

export function launchChecksSettled(value: LaunchChecks | null | undefined): boolean {
  if (!value) return false
  return (
    settledWarmup.includes(value.warmup.state) &&
    settledUpdate.includes(value.update.state) &&
    settledSummary.includes(value.codebaseSummary.state) &&
    value.nodes.checkedAt !== null
  )
}

function warmupText({ state, model }: LaunchChecks['warmup']): string {
  const name = model || 'model'
  switch (state) {
    case 'pending':
      return `loading ${name}…`
    case 'ready':
      return `${name} ready`
    case 'failed':
      return `${name} failed`
    case 'no-model':
      return 'no local model to warm'
    case 'unsupported':
      return 'warm-up unavailable'
    case 'disabled':
      return 'warm-load disabled'
  }
}

function nodesText({ registered, reachable }: LaunchChecks['nodes']): string {
  if (registered === 0) return ''
  return `${reachable}/${registered} ${registered === 1 ? 'node' : 'nodes'} reachable`
}

function updateText({ state, target }: LaunchChecks['update']): string {
  if (state === 'checking') return 'checking for updates…'
  if (state === 'updated') return target ? `updated to ${target}` : 'updated'
  if (state === 'failed') return 'update check failed'
  return ''
}

const summaryTexts: Record<LaunchChecks['codebaseSummary']['state'], string> = {
  reading: 'reading project…',
  summarizing: 'learning project…',
  done: 'project summarized',
  failed: 'project summary failed',
  skipped: '',
}

export interface LaunchParts {
  warmup: string
  nodes: string
  update: string
  summary: string
}

export function launchParts(value: LaunchChecks): LaunchParts {
  return {
    warmup: warmupText(value.warmup),
    nodes: nodesText(value.nodes),
    update: updateText(value.update),
    summary: summaryTexts[value.codebaseSummary.state],
  }
}

export function launchTooltip(value: LaunchChecks): string {
  const lines: string[] = []
  if (value.warmup.reason) lines.push(`warmup: ${value.warmup.reason}`)
  if (value.update.reason) lines.push(`update: ${value.update.reason}`)
  if (value.codebaseSummary.reason) lines.push(`project summary: ${value.codebaseSummary.reason}`)
  for (const node of value.nodes.entries) {
    const reach = node.reachable === null ? 'unknown' : node.reachable ? 'reachable' : 'unreachable'
    lines.push(`${node.address}: ${reach}${node.reason ? ` (${node.reason})` : ''}`)
  }
  return lines.join('\n')
}
