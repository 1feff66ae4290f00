import { describe, expect, it } from 'vitest'
import {
  ApiError,
  classifyError,
  errorKinds,
  errorMessage,
  mutationNoticeText,
  toApiError,
} from '../../src/api/errors'

describe('classifyError', () => {
  const notConfigured = { error: 'Target directory is not configured' }
  const fileMissing = { error: 'File not found: a.txt' }
  const both = { error: 'target not configured', detail: 'file not found' }
  it.each([
    ['status', undefined, undefined, 'network', true],
    ['plan', 401, undefined, 'auth-required', true],
    ['plan', 403, undefined, 'forbidden', false],
    ['plan', 500, undefined, 'server', true],
    ['resume', 503, undefined, 'server', true],
    ['target-file', 502, fileMissing, 'server', true],
    ['plan', 404, undefined, 'plan-not-found', false],
    ['decisions', 404, undefined, 'unexpected', true],
    ['plans', 404, undefined, 'unexpected', true],
    ['decision', 404, undefined, 'decision-not-found', false],
    ['target-list', 404, notConfigured, 'target-unconfigured', false],
    ['target-list', 404, fileMissing, 'unexpected', true],
    ['target-file', 404, fileMissing, 'target-file-not-found', false],
    ['target-run', 404, { detail: 'FILE NOT FOUND' }, 'target-file-not-found', false],
    ['target-file', 404, both, 'target-unconfigured', false],
    ['target-file', 404, undefined, 'unexpected', true],
    ['resume', 409, undefined, 'plan-not-resumable', false],
    ['pause', 409, undefined, 'unexpected', true],
    ['target-file', 413, undefined, 'file-too-large', false],
    ['target-run', 413, undefined, 'unexpected', true],
    ['target-run', 415, undefined, 'runner-unavailable', false],
    ['target-file', 415, undefined, 'unexpected', true],
    ['target-file', 400, undefined, 'invalid-request', false],
    ['target-run', 400, undefined, 'invalid-request', false],
    ['plans', 400, undefined, 'unexpected', true],
    ['status', 302, undefined, 'unexpected', true],
  ] as const)('%s %s %j → %s', (operation, status, body, kind, retryable) => {
    const record = classifyError(operation, status, body)
    expect(record.kind).toBe(kind)
    expect(record.retryable).toBe(retryable)
    expect(record.operation).toBe(operation)
    if (status === undefined) expect('status' in record).toBe(false)
    else expect(record.status).toBe(status)
  })

  it.each([
    [{ error: 'e', detail: 'd' }, 'd'],
    [{ error: 'e' }, 'e'],
    [{ detail: 'd' }, 'd'],
    [undefined, undefined],
  ])('detail of %j is %s', (body, detail) => {
    const record = classifyError('plan', 404, body)
    expect(record.detail).toBe(detail)
    if (detail === undefined) expect('detail' in record).toBe(false)
  })
})

describe('ApiError', () => {
  it('takes its message from the given text, the detail, or operation and kind', () => {
    const base = { kind: 'server', operation: 'plans', retryable: true } as const
    expect(new ApiError(base, 'given').message).toBe('given')
    expect(new ApiError({ ...base, detail: 'said' }).message).toBe('said')
    expect(new ApiError(base).message).toBe('plans failed (server)')
    expect(new ApiError(base).name).toBe('ApiError')
  })
  it.each([
    [401, 'auth-required'],
    [403, 'forbidden'],
    [404, 'unexpected'],
    [409, 'unexpected'],
    [500, 'server'],
  ] as const)('from status %i alone is %s on operation status', (status, kind) => {
    const error = new ApiError(status)
    expect(error).toMatchObject({ kind, operation: 'status', status, retryable: kind !== 'forbidden' })
  })
})

describe('toApiError', () => {
  it('copies a genuine record and ignores everything else', () => {
    const value = { kind: 'plan-not-found', operation: 'plan', retryable: false, status: '404', detail: 7, extra: 1 }
    expect(toApiError(value, 'other')).toEqual({ kind: 'plan-not-found', operation: 'plan', retryable: false })
    const full = { kind: 'server', operation: 'plans', retryable: true, status: 500, detail: 'x' } as const
    expect(toApiError(full, 'other')).toEqual(full)
    expect(toApiError(new ApiError(full), 'other')).toEqual(full)
  })
  it.each([
    ['a TypeError', new TypeError('fetch failed')],
    ['an unknown kind', { kind: 'weird', operation: 'plan', retryable: true }],
    ['a missing operation', { kind: 'server', retryable: true }],
    ['a text retryable', { kind: 'server', operation: 'plan', retryable: 'yes' }],
    ['null', null],
    ['a string', 'boom'],
  ])('turns %s into a network record', (_name, value) => {
    expect(toApiError(value, 'halts')).toEqual({ kind: 'network', operation: 'halts', retryable: true })
  })
})

describe('messages', () => {
  it('has a user message per kind and falls back to unexpected', () => {
    const messages = errorKinds.map((kind) => errorMessage({ kind }))
    expect(new Set(messages).size).toBe(errorKinds.length)
    expect(errorMessage({ kind: 'network' })).toBe('The runtime could not be reached.')
    expect(errorMessage({ kind: 'nope' })).toBe('The runtime returned an unexpected response.')
  })
  it.each([
    ['generate', 'pending', 'Blueprint generation in progress.'],
    ['pause', 'success', 'Pause acknowledged.'],
    ['shutdown', 'error', 'Shutdown failed. Recovery input and prior results were preserved.'],
    ['resume', 'pending', 'Plan resume in progress.'],
    ['target-run', 'success', 'Target run acknowledged.'],
  ])('notice %s %s', (operation, phase, text) => {
    expect(mutationNoticeText(operation, phase)).toBe(text)
  })
})
