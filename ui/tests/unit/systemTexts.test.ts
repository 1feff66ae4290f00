import { describe, expect, it } from 'vitest'
import type { LaunchChecks, ProviderStatus, SystemResources } from '../../src/api/records'
import { indicatorStateText } from '../../src/system/indicatorState'
import { launchChecksSettled, launchParts, launchTooltip } from '../../src/system/launchChecks'
import { activeProviderText, availableProvidersText, providersTooltip } from '../../src/system/providerText'
import { gaugeParts } from '../../src/system/resourceText'
import {
  connectionLabel,
  runtimeLabel,
  statusPillText,
  statusPillTone,
  summaryLine,
} from '../../src/system/runtimeLabels'
import type { ApiErrorRecord } from '../../src/api/errors'
import type { RuntimeStatus } from '../../src/api/records'
import type { ResourceState } from '../../src/stores/resourceState'

const key = 'document:x:k'
const t = (ms: number) => `T${ms}`
const network: ApiErrorRecord = { kind: 'network', operation: 'status', retryable: true }
const last = { value: 'v', receivedAt: 7 }

describe('indicatorStateText', () => {
  it.each<[ResourceState, string]>([
    [{ phase: 'idle', key }, 'models not requested'],
    [{ phase: 'loading', key, requestId: 1 }, 'models loading…'],
    [{ phase: 'loading', key, requestId: 2, lastSuccess: last }, 'models refreshing · last confirmed T7'],
    [{ phase: 'error', key, error: network }, 'models unavailable'],
    [{ phase: 'error', key, error: network, lastSuccess: last }, 'models stale · last confirmed T7'],
    [{ phase: 'success', key, current: { value: 'v', receivedAt: 9 } }, 'models confirmed T9'],
  ])('%j', (state, text) => {
    expect(indicatorStateText('models', state, t)).toBe(text)
  })
})

const checks = (over: Partial<{ [K in keyof LaunchChecks]: Partial<LaunchChecks[K]> }> = {}): LaunchChecks => ({
  warmup: { state: 'ready', model: 'qwen', startedAt: null, completedAt: null, durationMs: null, reason: null, ...over.warmup },
  nodes: { registered: 0, reachable: 0, checkedAt: '2026-03-10T12:00:00Z', entries: [], ...over.nodes },
  update: { state: 'up-to-date', current: '1.0.0', target: null, checkedAt: null, reason: null, ...over.update },
  codebaseSummary: { state: 'done', checkedAt: null, reason: null, ...over.codebaseSummary },
})

describe('launchChecksSettled', () => {
  it.each<[string, LaunchChecks | null, boolean]>([
    ['all settled', checks(), true],
    ['no value', null, false],
    ['nodes never checked', checks({ nodes: { checkedAt: null } }), false],
    ['warm-up pending', checks({ warmup: { state: 'pending' } }), false],
    ['warm-up failed', checks({ warmup: { state: 'failed' } }), true],
    ['update checking', checks({ update: { state: 'checking' } }), false],
    ['update throttled', checks({ update: { state: 'throttled' } }), true],
    ['summary reading', checks({ codebaseSummary: { state: 'reading' } }), false],
    ['summary summarizing', checks({ codebaseSummary: { state: 'summarizing' } }), false],
    ['summary skipped', checks({ codebaseSummary: { state: 'skipped' } }), true],
  ])('%s', (_what, value, settled) => {
    expect(launchChecksSettled(value)).toBe(settled)
  })
})

describe('launch indicator texts', () => {
  it.each<[string, LaunchChecks, Partial<ReturnType<typeof launchParts>>]>([
    ['pending with a model', checks({ warmup: { state: 'pending', model: 'qwen' } }), { warmup: 'loading qwen…' }],
    ['ready without a model', checks({ warmup: { state: 'ready', model: null } }), { warmup: 'model ready' }],
    ['failed', checks({ warmup: { state: 'failed', model: '' } }), { warmup: 'model failed' }],
    ['no model', checks({ warmup: { state: 'no-model' } }), { warmup: 'no local model to warm' }],
    ['unsupported', checks({ warmup: { state: 'unsupported' } }), { warmup: 'warm-up unavailable' }],
    ['disabled', checks({ warmup: { state: 'disabled' } }), { warmup: 'warm-load disabled' }],
    ['no nodes', checks(), { nodes: '' }],
    ['one node', checks({ nodes: { registered: 1, reachable: 0 } }), { nodes: '0/1 node reachable' }],
    ['three nodes', checks({ nodes: { registered: 3, reachable: 2 } }), { nodes: '2/3 nodes reachable' }],
    ['checking', checks({ update: { state: 'checking' } }), { update: 'checking for updates…' }],
    ['updated', checks({ update: { state: 'updated', target: '1.2.0' } }), { update: 'updated to 1.2.0' }],
    ['updated, no target', checks({ update: { state: 'updated', target: null } }), { update: 'updated' }],
    ['update failed', checks({ update: { state: 'failed' } }), { update: 'update check failed' }],
    ['up to date', checks(), { update: '' }],
    ['reading', checks({ codebaseSummary: { state: 'reading' } }), { summary: 'reading project…' }],
    ['summarizing', checks({ codebaseSummary: { state: 'summarizing' } }), { summary: 'learning project…' }],
    ['summarized', checks(), { summary: 'project summarized' }],
    ['summary failed', checks({ codebaseSummary: { state: 'failed' } }), { summary: 'project summary failed' }],
    ['summary skipped', checks({ codebaseSummary: { state: 'skipped' } }), { summary: '' }],
  ])('%s', (_what, value, parts) => {
    expect(launchParts(value)).toMatchObject(parts)
  })

  it('lists reasons, then every node, in the tooltip', () => {
    const value = checks({
      warmup: { reason: 'no GPU' },
      update: { reason: '' },
      codebaseSummary: { reason: 'too large' },
      nodes: {
        entries: [
          { address: 'a:1', reachable: true, advertisedMaxTier: null, reason: null },
          { address: 'b:2', reachable: false, advertisedMaxTier: null, reason: 'refused' },
          { address: 'c:3', reachable: null, advertisedMaxTier: null, reason: '' },
        ],
      },
    })
    expect(launchTooltip(value)).toBe(
      'warmup: no GPU\nproject summary: too large\na:1: reachable\nb:2: unreachable (refused)\nc:3: unknown',
    )
  })
})

const providers = (active: ProviderStatus['active'], available: boolean[]): ProviderStatus => ({
  active,
  providers: available.map((on, i) => ({ id: `p${i}`, label: `P${i}`, model: 'm', available: on, detail: `d${i}` })),
})

describe('models indicator texts', () => {
  it.each<[string, ProviderStatus, string, string]>([
    ['provider and model', providers({ provider: 'claude', model: 'opus', backend: 'cli' }, [true, false, true]), 'claude · opus', ' (2 available: p0, p2) '],
    ['provider alone', providers({ provider: 'codex', model: '', backend: 'cli' }, [false]), 'codex', ' (0 available) '],
    ['no active provider', providers(null, []), 'unknown', ' (0 available) '],
  ])('%s', (_what, value, active, available) => {
    expect(activeProviderText(value)).toBe(active)
    expect(availableProvidersText(value)).toBe(available)
  })

  it('marks each provider in the tooltip', () => {
    expect(providersTooltip(providers(null, [true, false]))).toBe('P0 ✓ (d0)\nP1 ✗ (d1)')
  })
})

describe('resource gauge texts', () => {
  const base: SystemResources = { cpuPct: 12.5, loadavg: [0.5, 1, 1.257], memUsedMb: 2048, memTotalMb: 8192, cpus: 8 }
  it.each<[string, SystemResources['gpu'], string]>([
    ['no GPU', undefined, ''],
    ['a GPU without memory figures', { name: 'RTX' }, ' GPU RTX'],
    ['a GPU without a used figure', { name: 'RTX', memTotalMb: 8000 }, ' GPU RTX 0/8000 MB'],
    ['a GPU with both figures', { name: 'RTX', memUsedMb: 1.5, memTotalMb: 8000 }, ' GPU RTX 1.5/8000 MB'],
  ])('%s', (_what, gpu, text) => {
    const value: SystemResources = gpu ? { ...base, gpu } : base
    expect(gaugeParts(value)).toEqual({
      cpu: ' CPU 12.5% ',
      cpuTooltip: 'load 0.50 1.00 1.26',
      mem: ' MEM 2048/8192 MB ',
      gpu: text,
    })
  })
})

const status = (state: RuntimeStatus['state']): RuntimeStatus => ({ state, runtime_version: '0.9.0' })
const ok = (value: RuntimeStatus): ResourceState<RuntimeStatus> => ({ phase: 'success', key, current: { value, receivedAt: 1 } })

describe('runtime state in words', () => {
  it.each<[string, ResourceState<RuntimeStatus>, string, string, string]>([
    ['running', ok(status('running')), 'running', 'good', 'Running'],
    ['paused', ok(status('paused')), 'paused', 'warn', 'Paused'],
    ['shutting down', ok(status('shutting-down')), 'shutting-down', 'bad', 'Shutting down'],
    ['idle', ok(status('idle')), 'idle', 'plain', 'Idle'],
    // the 5 s refresh of a healthy runtime changes no word
    ['re-read', { phase: 'loading', key, requestId: 2, lastSuccess: { value: status('running'), receivedAt: 1 } }, 'running', 'good', 'Running'],
    ['first read', { phase: 'loading', key, requestId: 1 }, 'loading', 'plain', 'Unavailable'],
    ['failed after running', { phase: 'error', key, error: network, lastSuccess: { value: status('running'), receivedAt: 1 } }, 'running · stale', 'plain', 'Unavailable'],
    ['failed', { phase: 'error', key, error: network }, 'unavailable', 'plain', 'Unavailable'],
    ['never read', { phase: 'idle', key }, 'unavailable', 'plain', 'Unavailable'],
  ])('%s', (_what, state, pill, tone, label) => {
    expect(statusPillText(state)).toBe(pill)
    expect(statusPillTone(statusPillText(state))).toBe(tone)
    expect(runtimeLabel(state)).toBe(label)
  })

  it.each<[ReturnType<typeof connectionLabel>, Parameters<typeof connectionLabel>[0]]>([
    ['Live updates', { state: 'live', authMode: 'loopback' }],
    ['Polling', { state: 'polling', authMode: 'transport' }],
    ['Polling (authenticated)', { state: 'polling', authMode: 'bearer' }],
    ['Unavailable', { state: 'disconnected', authMode: 'loopback' }],
    ['Authentication required', { state: 'auth-required', authMode: 'unknown' }],
    ['Connecting', { state: 'connecting', authMode: 'loopback' }],
  ])('connection %s', (label, connection) => {
    expect(connectionLabel(connection)).toBe(label)
  })

  const live = { state: 'live', authMode: 'loopback' } as const
  it.each<[string, boolean, ResourceState<RuntimeStatus>, Parameters<typeof summaryLine>[2], boolean, string]>([
    ['plain form', false, { phase: 'idle', key }, live, false, 'System details'],
    ['asking for a token', true, ok(status('running')), { state: 'auth-required', authMode: 'unknown' }, false, 'Authentication required'],
    ['connecting', true, { phase: 'loading', key, requestId: 1 }, { state: 'connecting', authMode: 'loopback' }, false, 'Connecting'],
    ['unreachable', true, { phase: 'error', key, error: network }, { state: 'disconnected', authMode: 'loopback' }, false, 'Runtime unavailable'],
    ['healthy', true, ok(status('running')), live, false, 'Running · Live updates'],
    ['plans stale', true, ok(status('paused')), live, true, 'Paused · Live updates · plan context last confirmed'],
  ])('summary, %s', (_what, contextual, state, connection, qualified, line) => {
    expect(summaryLine(contextual, state, connection, qualified)).toBe(line)
  })
})
