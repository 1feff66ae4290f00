// The run settings of a pipeline preview and their fingerprint: the settings count as
// changed when the fingerprint differs from the one of the reviewed preview.
import type { CiBudget, CiPreviewOptions } from './records'

export type BudgetMode = 'automatic' | 'override'

export interface PreviewSettings {
  includeWorkingChanges: boolean
  packageManager: '' | 'npm' | 'pnpm'
  budgetMode: BudgetMode
  maxJobs: number | string
  cpuUnits: number | string
  memoryMiB: number | string
}

export function settingsFrom(includeWorkingChanges: boolean, budget: CiBudget): PreviewSettings {
  return {
    includeWorkingChanges,
    packageManager: '',
    budgetMode: 'automatic',
    maxJobs: budget.maxJobs,
    cpuUnits: budget.cpuUnits,
    memoryMiB: budget.memoryMiB,
  }
}

export function settingsFingerprint(s: PreviewSettings): string {
  const override = s.budgetMode === 'override'
  return JSON.stringify({
    includeWorkingChanges: s.includeWorkingChanges,
    ...(s.packageManager ? { packageManager: s.packageManager } : {}),
    budgetMode: s.budgetMode,
    maxJobs: override ? s.maxJobs : null,
    cpuUnits: override ? s.cpuUnits : null,
    memoryMiB: override ? s.memoryMiB : null,
  })
}

const positiveInteger = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v > 0

/** In override mode all three fields must be integers above 0, with at most 64 jobs. */
export function budgetValid(s: PreviewSettings): boolean {
  if (s.budgetMode === 'automatic') return true
  return positiveInteger(s.maxJobs) && s.maxJobs <= 64 && positiveInteger(s.cpuUnits) && positiveInteger(s.memoryMiB)
}

export function previewOptions(s: PreviewSettings): CiPreviewOptions {
  const options: CiPreviewOptions = { includeWorkingChanges: s.includeWorkingChanges }
  if (s.packageManager) options.packageManager = s.packageManager
  if (s.budgetMode === 'override')
    options.budget = { cpuUnits: Number(s.cpuUnits), maxJobs: Number(s.maxJobs), memoryMiB: Number(s.memoryMiB) }
  return options
}
