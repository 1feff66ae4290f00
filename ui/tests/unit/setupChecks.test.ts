import { describe, expect, it } from 'vitest'
import type { LaunchChecks, ProviderStatus, RuntimeStatus } from '../../src/api/records'
import { activeProviderLine, buildCheckRows, countReady } from '../../src/composables/useSetupChecks'
import { shownFreshness, shownValue } from '../../src/plans/shownPlans'
import { setupSummary } from '../../src/setup/setupTexts'

const status: RuntimeStatus = { state: 'running', runtime_version: '0.9.1' }
const providers: ProviderStatus = {
  active: { provider: 'claude', model: 'opus', backend: 'cli' },
  providers: [
    { id: 'claude', label: 'Claude Code', model: 'opus', available: true, detail: 'on PATH' },
    { id: 'codex', label: 'Codex', model: '', available: false, detail: 'not found' },
  ],
}
const settled: LaunchChecks = {
  warmup: { state: 'ready', model: 'qwen', startedAt: null, completedAt: null, durationMs: null, reason: null },
  nodes: { registered: 0, reachable: 0, checkedAt: null, entries: [] },
  update: { state: 'up-to-date', current: '1.2.0', target: null, checkedAt: null, reason: null },
  codebaseSummary: { state: 'done', checkedAt: null, reason: null },
}
const launchWith = (part: Partial<{ [K in keyof LaunchChecks]: Partial<LaunchChecks[K]> }>): LaunchChecks => ({
  warmup: { ...settled.warmup, ...part.warmup },
  nodes: { ...settled.nodes, ...part.nodes },
  update: { ...settled.update, ...part.update },
  codebaseSummary: { ...settled.codebaseSummary, ...part.codebaseSummary },
})
const rowOf = (launch: LaunchChecks, id: string) => {
  const row = buildCheckRows(status, undefined, launch).find((r) => r.id === id)!
  return [row.mark, row.detail]
}

describe('setup check rows', () => {
  it('lists the rows in order, providers as received, samples last', () => {
    const rows = buildCheckRows(status, providers, settled)
    expect(rows.map((r) => r.id)).toEqual([
      'runtime', 'provider-claude', 'provider-codex', 'local-model', 'nodes', 'auto-update',
      'codebase-summary', 'git', 'gh', 'vellumry',
    ])
    expect(rows.slice(0, 3).map((r) => [r.name, r.mark, r.detail])).toEqual([
      ['runtime', 'ok', 'embedded node · v0.9.1'],
      ['Claude Code', 'ok', 'on PATH'],
      ['Codex', 'off', 'not found'],
    ])
    expect(rows.filter((r) => r.sample).map((r) => [r.id, r.mark])).toEqual([
      ['git', 'off'], ['gh', 'off'], ['vellumry', 'off'],
    ])
  })

  it('shows "checking…" and no provider rows while nothing has been read', () => {
    const rows = buildCheckRows(undefined, undefined, undefined)
    expect(rows.filter((r) => !r.sample).map((r) => [r.id, r.mark, r.detail])).toEqual([
      ['runtime', 'pending', 'checking…'],
      ['local-model', 'pending', 'checking…'],
      ['nodes', 'pending', 'checking…'],
      ['auto-update', 'pending', 'checking…'],
      ['codebase-summary', 'pending', 'checking…'],
    ])
  })

  it('counts the ready rows by the rule: a status and one of two providers available', () => {
    const rows = buildCheckRows(status, providers, undefined)
    expect([countReady(rows), rows.length]).toEqual([2, 10])
  })

  it.each([
    ['local-model', { warmup: { state: 'ready', model: null } }, 'ok', 'model warm'],
    ['local-model', { warmup: { state: 'pending' } }, 'pending', 'loading qwen…'],
    ['local-model', { warmup: { state: 'failed' } }, 'warn', 'qwen failed to load'],
    ['local-model', { warmup: { state: 'no-model' } }, 'off', 'no local model to warm'],
    ['local-model', { warmup: { state: 'unsupported', reason: 'no GPU' } }, 'off', 'no GPU'],
    ['local-model', { warmup: { state: 'unsupported' } }, 'off', 'warm-up unavailable'],
    ['local-model', { warmup: { state: 'disabled' } }, 'off', 'warm-load disabled'],
    ['nodes', { nodes: { registered: 0, reachable: 0 } }, 'off', 'none paired — borrow compute from another machine'],
    ['nodes', { nodes: { registered: 3, reachable: 0 } }, 'warn', '0/3 reachable'],
    ['nodes', { nodes: { registered: 3, reachable: 2 } }, 'ok', '2/3 reachable'],
    ['auto-update', { update: { state: 'checking' } }, 'pending', 'checking for updates…'],
    ['auto-update', { update: { state: 'up-to-date' } }, 'ok', 'up to date · v1.2.0'],
    ['auto-update', { update: { state: 'up-to-date', current: null } }, 'ok', 'up to date'],
    ['auto-update', { update: { state: 'updated', target: '1.3.0' } }, 'ok', 'updated to 1.3.0'],
    ['auto-update', { update: { state: 'updated', target: null } }, 'ok', 'updated'],
    ['auto-update', { update: { state: 'failed', reason: 'offline' } }, 'warn', 'offline'],
    ['auto-update', { update: { state: 'failed' } }, 'warn', 'update check failed'],
    ['auto-update', { update: { state: 'throttled' } }, 'off', 'checked recently'],
    ['auto-update', { update: { state: 'disabled' } }, 'off', 'auto-update disabled'],
    ['codebase-summary', { codebaseSummary: { state: 'reading' } }, 'pending', 'reading project…'],
    ['codebase-summary', { codebaseSummary: { state: 'summarizing' } }, 'pending', 'learning project…'],
    ['codebase-summary', { codebaseSummary: { state: 'done' } }, 'ok', '.corvane/notes/codebase-summary.md written'],
    ['codebase-summary', { codebaseSummary: { state: 'failed' } }, 'warn', 'summary failed'],
    ['codebase-summary', { codebaseSummary: { state: 'skipped' } }, 'off', 'not applicable'],
    ['codebase-summary', { codebaseSummary: { state: 'skipped', reason: 'empty folder' } }, 'off', 'empty folder'],
  ] as const)('%s with %j → %s %j', (id, part, mark, detail) => {
    expect(rowOf(launchWith(part as never), id)).toEqual([mark, detail])
  })

  it.each([
    [providers, 'claude · opus'],
    [{ ...providers, active: { provider: 'codex', model: '', backend: 'cli' } }, 'codex'],
    [{ ...providers, active: null }, ''],
    [undefined, ''],
  ])('active line of %j is %j', (value, line) => {
    expect(activeProviderLine(value)).toBe(line)
  })
})

describe('setup summary', () => {
  it.each([
    ['current', 'current', '2 of 7 runtime checks ready'],
    ['loading', 'loading', 'runtime checks loading'],
    ['stale', 'stale', 'runtime checks stale'],
    ['error', 'error', 'runtime checks error'],
  ] as const)('%s freshness', (_, freshness, text) => {
    // A status and two providers: seven rows that are not samples, two of them ready.
    const rows = buildCheckRows(status, providers, undefined)
    expect(setupSummary(freshness, countReady(rows), rows)).toBe(text)
  })
})

describe('shown freshness', () => {
  const value = { value: [], receivedAt: 1 }
  it.each([
    ['a routine re-read of a confirmed value', [{ phase: 'loading', key: 'a', requestId: 2, lastSuccess: value }], 'current'],
    ['a first read', [{ phase: 'loading', key: 'a', requestId: 1 }], 'loading'],
    ['a re-read after a failure', [{ phase: 'loading', key: 'a', requestId: 3, lastSuccess: value, lastFailure: { kind: 'network' } }], 'stale'],
    ['a re-read after a failure with nothing confirmed', [{ phase: 'loading', key: 'a', requestId: 3, lastFailure: { kind: 'server' } }], 'error'],
    ['a failed re-read', [{ phase: 'error', key: 'a', error: { kind: 'network' }, lastSuccess: value }], 'stale'],
    ['one confirmed, one never read', [{ phase: 'success', key: 'a', current: value }, { phase: 'idle', key: 'b' }], 'idle'],
  ] as const)('%s', (_, states, freshness) => {
    expect(shownFreshness(states as never)).toBe(freshness)
  })
})

describe('which rows keep their status while a resource is re-read', () => {
  const confirmed = <T>(value: T) => ({ value, receivedAt: 1 })
  const failure = { kind: 'network' } as never
  // A state of the status, providers and launch resources alike → what the rows show.
  it.each([
    ['never read', { phase: 'idle' }, 'pending', false],
    ['first read under way', { phase: 'loading', requestId: 1 }, 'pending', false],
    ['read', { phase: 'success' }, 'ok', true],
    ['routine re-read', { phase: 'loading', requestId: 2, last: true }, 'ok', true],
    ['read failed, last good kept', { phase: 'error', error: failure, last: true }, 'pending', false],
    ['re-read after a failure', { phase: 'loading', requestId: 3, last: true, lastFailure: failure }, 'pending', false],
  ] as const)('%s', (_, shape, runtimeMark, providerRows) => {
    const make = <T>(key: string, value: T) => {
      const { last, ...rest } = shape as typeof shape & { last?: boolean }
      if (rest.phase === 'success') return { ...rest, key, current: confirmed(value) }
      return last ? { ...rest, key, lastSuccess: confirmed(value) } : { ...rest, key }
    }
    const rows = buildCheckRows(
      shownValue(make('status', status) as never),
      shownValue(make('providers', providers) as never),
      shownValue(make('launch', settled) as never),
    )
    expect(rows[0]!.mark).toBe(runtimeMark)
    expect(rows.some((r) => r.id.startsWith('provider-'))).toBe(providerRows)
    expect(rows.find((r) => r.id === 'codebase-summary')!.mark).toBe(runtimeMark === 'ok' ? 'ok' : 'pending')
  })
})
