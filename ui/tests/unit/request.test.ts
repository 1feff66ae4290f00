import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../../src/api/errors'
import { runtimeApi } from '../../src/api/runtimeApi'
import { isLoopbackPage, readToken, redactToken, saveToken, tokenStorageKey } from '../../src/api/token'

interface Sent {
  url: string
  method: string
  headers: Record<string, string>
  body?: string
}

let sent: Sent[] = []
function answer(status: number, body: string | null | (() => never)) {
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: { method: string; headers: Record<string, string>; body?: string }) => {
      sent.push({ url, method: init.method, headers: init.headers, body: init.body })
      if (typeof body === 'function') body()
      return new Response(body as string | null, { status })
    }),
  )
}
async function failure(call: () => Promise<unknown>): Promise<ApiError> {
  try {
    await call()
  } catch (e) {
    expect(e).toBeInstanceOf(ApiError)
    return e as ApiError
  }
  throw new Error('expected a failure')
}

beforeEach(() => {
  sent = []
  localStorage.clear()
})
afterEach(() => {
  vi.unstubAllGlobals()
})

describe('requestJson through runtimeApi', () => {
  it('reports a network failure with operation and kind', async () => {
    answer(0, () => {
      throw new TypeError('Failed to fetch')
    })
    const e = await failure(() => runtimeApi.plans())
    expect(e).toMatchObject({ kind: 'network', operation: 'plans', retryable: true, message: 'plans failed (network)' })
    expect(e.status).toBeUndefined()
  })

  it.each([
    ['GET', () => runtimeApi.targetFiles(), 404, '{"error":"target directory not configured"}', 'target-unconfigured', 'GET /target/files → 404: target directory not configured'],
    ['detail preferred', () => runtimeApi.plan('EP-1'), 404, '{"error":"e","detail":"no such plan"}', 'plan-not-found', 'GET /plans/EP-1 → 404: no such plan'],
    ['POST', () => runtimeApi.resume('EP-1'), 409, '{"error":"not halted"}', 'plan-not-resumable', 'POST /resume/EP-1 → 409: not halted'],
    ['empty body', () => runtimeApi.status(), 500, '', 'server', 'GET /status → 500'],
    ['non-JSON body', () => runtimeApi.status(), 502, '<html>', 'server', 'GET /status → 502'],
    ['non-string members', () => runtimeApi.status(), 500, '{"error":5,"detail":""}', 'server', 'GET /status → 500'],
  ])('formats a failed status (%s)', async (_name, call, status, body, kind, message) => {
    answer(status, body)
    const e = await failure(call)
    expect(e.kind).toBe(kind)
    expect(e.status).toBe(status)
    expect(e.message).toBe(message)
    const said = message.split(': ')[1]
    expect(e.detail).toBe(said)
  })

  it.each([
    ['invalid JSON', () => runtimeApi.status(), '', 'The runtime returned invalid JSON.'],
    ['null status', () => runtimeApi.status(), 'null', 'The runtime returned a malformed status payload.'],
    ['bad plan', () => runtimeApi.plans(), '[{"plan_id":1}]', 'The runtime returned a malformed plans payload.'],
    ['shutdown as status', () => runtimeApi.shutdown(), '{"state":"idle","runtime_version":"1"}', 'The runtime returned a malformed shutdown payload.'],
  ])('rejects a 2xx body (%s) as unexpected', async (_name, call, body, detail) => {
    answer(200, body)
    const e = await failure(call)
    expect(e).toMatchObject({ kind: 'unexpected', status: 200, detail, message: detail, retryable: true })
  })

  it('redacts the sent token from error texts and sends it only as a header', async () => {
    saveToken('s3cret,part')
    answer(500, '{"error":"bad header Bearer s3cret,part","detail":"token=s3cret,part; BEARER other;x"}')
    const e = await failure(() => runtimeApi.plans())
    expect(e.detail).toBe('token=[redacted]; Bearer [redacted];x')
    expect(e.message).not.toContain('s3cret')
    expect(sent[0]!.headers.Authorization).toBe('Bearer s3cret,part')
    expect(sent[0]!.url).toBe('/plans')
  })

  it('builds each request', async () => {
    answer(200, '{"ok":true}')
    await runtimeApi.resume('EP/1 ä')
    await runtimeApi.resume('EP-2', 'try again')
    await runtimeApi.pause()
    expect(sent.map((s) => [s.method, s.url, s.body])).toEqual([
      ['POST', '/resume/EP%2F1%20%C3%A4', '{}'],
      ['POST', '/resume/EP-2', '{"input":"try again"}'],
      ['POST', '/pause', '{}'],
    ])
    expect(sent[0]!.headers['Content-Type']).toBe('application/json')
    expect(sent[0]!.headers.Authorization).toBeUndefined()
    answer(200, '[]')
    await runtimeApi.decisions()
    await runtimeApi.decisions(5)
    await expect(runtimeApi.targetFile("a/b c(1)!*'~.txt")).rejects.toBeInstanceOf(ApiError)
    expect(sent.slice(3).map((s) => [s.method, s.url, s.body])).toEqual([
      ['GET', '/decisions?limit=200', undefined],
      ['GET', '/decisions?limit=5', undefined],
      ['GET', "/target/file?path=a%2Fb%20c(1)!*'~.txt", undefined],
    ])
  })
})

describe('token', () => {
  it.each([
    ['Bearer abc', '', 'Bearer [redacted]'],
    ['bearer   abc, next', '', 'Bearer [redacted], next'],
    ['x BEARER abc;y', '', 'x Bearer [redacted];y'],
    ['Bearer', '', 'Bearer'],
    ['the tok appears tok', 'tok', 'the [redacted] appears [redacted]'],
    ['case TOK stays', 'tok', 'case TOK stays'],
    ['Bearer a,b;c rest', 'a,b;c', 'Bearer [redacted] rest'],
    ['plain a,b;c', 'a,b;c', 'plain [redacted]'],
    // A stored token inside the word "Bearer" must not uncover the credential after it.
    ['Authorization: Bearer sk-other', 'ear', 'Authorization: Bearer [redacted]'],
    ['x Bearer sk-other ear', 'ear', 'x Bearer [redacted] [redacted]'],
  ])('redacts %j with token %j', (text, token, expected) => {
    expect(redactToken(text, token)).toBe(expected)
  })

  it('stores trimmed tokens and ignores blank ones', () => {
    expect(readToken()).toBe('')
    saveToken('  abc  ')
    expect(localStorage.getItem(tokenStorageKey)).toBe('abc')
    saveToken('   ')
    expect(readToken()).toBe('abc')
  })

  it.each([
    ['localhost', true],
    ['127.0.0.1', true],
    ['[::1]', true],
    ['::1', true],
    ['', true],
    ['corvane.test', false],
    ['127.0.0.2', false],
    ['localhost.example', false],
  ])('host %j loopback %s', (hostname, loopback) => {
    expect(isLoopbackPage({ hostname })).toBe(loopback)
  })
})
