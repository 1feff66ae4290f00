// A re-read after a failure counts as that failure: a runtime that stopped answering does not
// look healthy again each time it is asked, while a routine re-read of a current value changes nothing.
import { describe, expect, it } from 'vitest'
import type { RuntimeStatus } from '../../src/api/records'
import { indicatorStateText, indicatorValue } from '../../src/system/indicatorState'
import { statusPillText, summaryLine } from '../../src/system/runtimeLabels'
import type { ResourceState } from '../../src/stores/resourceState'

const key = 'document:x:status'
const last = { value: { state: 'running', runtime_version: '1' } as RuntimeStatus, receivedAt: 0 }
const network = { kind: 'network', operation: 'status', retryable: true } as const
const time = () => 'T'
const live = { state: 'disconnected', authMode: 'loopback' } as const

describe('texts of a status read', () => {
  it.each<[string, ResourceState<RuntimeStatus>, string, string, string, boolean]>([
    ['routine re-read', { phase: 'loading', key, requestId: 2, lastSuccess: last }, 'running', 'Running · Unavailable', 'status refreshing · last confirmed T', true],
    ['failed', { phase: 'error', key, error: network, lastSuccess: last }, 'running · stale', 'Runtime unavailable', 'status stale · last confirmed T', false],
    ['re-read after the failure', { phase: 'loading', key, requestId: 3, lastSuccess: last, lastFailure: network }, 'running · stale', 'Runtime unavailable', 'status stale · last confirmed T', false],
    ['re-read after a failure with nothing confirmed', { phase: 'loading', key, requestId: 3, lastFailure: network }, 'unavailable', 'Runtime unavailable', 'status unavailable', false],
  ])('%s', (_name, state, pill, summary, indicator, valueShown) => {
    expect(statusPillText(state)).toBe(pill)
    expect(summaryLine(true, state, live, false)).toBe(summary)
    expect(indicatorStateText('status', state, time)).toBe(indicator)
    expect(indicatorValue(state) !== undefined).toBe(valueShown)
  })
})
