// The local system's readiness as check rows: the runtime, each provider, the four launch
// checks, and three illustrative rows that no check stands behind yet.
import { computed, onMounted } from 'vue'
import type { LaunchChecks, ProviderStatus, RuntimeStatus } from '../api/records'
import { shownValue } from '../plans/shownPlans'
import { useRuntimeStore } from '../stores/runtime'

export type CheckMark = 'ok' | 'warn' | 'pending' | 'off'

export interface CheckRow {
  id: string
  mark: CheckMark
  name: string
  detail: string
  sample: boolean
}

const checking = 'checking…'

const row = (id: string, name: string, mark: CheckMark, detail: string): CheckRow => ({
  id,
  mark,
  name,
  detail,
  sample: false,
})

function warmupRow(warmup: LaunchChecks['warmup'] | undefined): CheckRow {
  const make = (mark: CheckMark, detail: string) => row('local-model', 'model warm-up', mark, detail)
  if (!warmup) return make('pending', checking)
  const model = warmup.model ?? 'model'
  switch (warmup.state) {
    case 'ready':
      return make('ok', `${model} warm`)
    case 'pending':
      return make('pending', `loading ${model}…`)
    case 'failed':
      return make('warn', `${model} failed to load`)
    case 'no-model':
      return make('off', 'no local model to warm')
    case 'unsupported':
      return make('off', warmup.reason ?? 'warm-up unavailable')
    default:
      return make('off', 'warm-load disabled')
  }
}

function nodesRow(nodes: LaunchChecks['nodes'] | undefined): CheckRow {
  const make = (mark: CheckMark, detail: string) => row('nodes', 'remote nodes', mark, detail)
  if (!nodes) return make('pending', checking)
  if (nodes.registered === 0) return make('off', 'none paired — borrow compute from another machine')
  return make(nodes.reachable > 0 ? 'ok' : 'warn', `${nodes.reachable}/${nodes.registered} reachable`)
}

function updateRow(update: LaunchChecks['update'] | undefined): CheckRow {
  const make = (mark: CheckMark, detail: string) => row('auto-update', 'auto-update', mark, detail)
  if (!update) return make('pending', checking)
  switch (update.state) {
    case 'checking':
      return make('pending', 'checking for updates…')
    // A runtime that names no version still answered the check; say so without a blank version.
    case 'up-to-date':
      return make('ok', update.current ? `up to date · v${update.current}` : 'up to date')
    case 'updated':
      return make('ok', update.target ? `updated to ${update.target}` : 'updated')
    case 'failed':
      return make('warn', update.reason ?? 'update check failed')
    case 'throttled':
      return make('off', 'checked recently')
    default:
      return make('off', 'auto-update disabled')
  }
}

function summaryRow(summary: LaunchChecks['codebaseSummary'] | undefined): CheckRow {
  const make = (mark: CheckMark, detail: string) => row('codebase-summary', 'project summary', mark, detail)
  if (!summary) return make('pending', checking)
  switch (summary.state) {
    case 'reading':
      return make('pending', 'reading project…')
    case 'summarizing':
      return make('pending', 'learning project…')
    case 'done':
      return make('ok', '.corvane/notes/codebase-summary.md written')
    case 'failed':
      return make('warn', summary.reason ?? 'summary failed')
    default:
      return make('off', summary.reason ?? 'not applicable')
  }
}

export const sampleCheckRows: readonly CheckRow[] = [
  { id: 'git', mark: 'off', name: 'git', detail: 'repo access — checked when an engagement opens a target', sample: true },
  { id: 'gh', mark: 'off', name: 'gh cli', detail: 'used by ship-phase automation when present', sample: true },
  { id: 'vellumry', mark: 'off', name: 'vellumry', detail: '~/.corvane/vellumry — fills as the team works', sample: true },
]

export function buildCheckRows(
  status: RuntimeStatus | undefined,
  providers: ProviderStatus | undefined,
  launch: LaunchChecks | undefined,
): CheckRow[] {
  return [
    status
      ? row('runtime', 'runtime', 'ok', `embedded node · v${status.runtime_version}`)
      : row('runtime', 'runtime', 'pending', checking),
    ...(providers?.providers ?? []).map((p) =>
      row(`provider-${p.id}`, p.label, p.available ? 'ok' : 'off', p.detail),
    ),
    warmupRow(launch?.warmup),
    nodesRow(launch?.nodes),
    updateRow(launch?.update),
    summaryRow(launch?.codebaseSummary),
    ...sampleCheckRows,
  ]
}

export function activeProviderLine(providers: ProviderStatus | undefined): string {
  const active = providers?.active
  if (!active) return ''
  return active.model ? `${active.provider} · ${active.model}` : active.provider
}

export const countReady = (rows: readonly CheckRow[]) => rows.filter((r) => r.mark === 'ok').length

export function useSetupChecks() {
  const store = useRuntimeStore()
  // A value being re-read stays on screen, so the rows do not flicker to "checking…" on
  // every refresh or poll; a failed read shows the "checking…" form until a read succeeds.
  const status = computed(() => shownValue(store.statusResource))
  const providers = computed(() => shownValue(store.systemProvidersResource))
  const launch = computed(() => shownValue(store.systemLaunchResource))
  const checkRows = computed(() => buildCheckRows(status.value, providers.value, launch.value))
  const readyCount = computed(() => countReady(checkRows.value))
  const activeLine = computed(() => activeProviderLine(providers.value))

  onMounted(() => {
    void store.refreshStatus()
    void store.refreshSystemProviders()
    void store.refreshSystemLaunch()
  })

  return {
    providers: computed(() => providers.value ?? null),
    launch: computed(() => launch.value ?? null),
    checkRows,
    readyCount,
    activeLine,
  }
}
