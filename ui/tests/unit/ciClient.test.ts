import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../../src/api/errors'
import { tokenStorageKey } from '../../src/api/token'
import { getCiCapability, setCiCapability } from '../../src/ci/capability'
import { ciApi, logsQuery } from '../../src/ci/ciApi'

interface Sent {
  url: string
  method: string
  headers: Record<string, string>
  body?: string
}

let sent: Sent[] = []
function answer(status: number, body: string | null) {
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: { method: string; headers: Record<string, string>; body?: string }) => {
      sent.push({ url, method: init.method, headers: init.headers, body: init.body })
      return new Response(body, { status })
    }),
  )
}
async function failure(call: () => Promise<unknown>): Promise<unknown> {
  try {
    await call()
  } catch (e) {
    return e
  }
  throw new Error('expected a failure')
}

beforeEach(() => {
  sent = []
  localStorage.clear()
  setCiCapability('')
})
afterEach(() => vi.unstubAllGlobals())

describe('CI capability', () => {
  it('is trimmed, cleared by an empty text and never stored', () => {
    setCiCapability('  cap-1 \n')
    expect(getCiCapability()).toBe('cap-1')
    expect(localStorage.length).toBe(0)
    expect(sessionStorage.length).toBe(0)
    setCiCapability('   ')
    expect(getCiCapability()).toBe('')
  })
})

describe('ciRequest headers', () => {
  const cases = [
    { method: 'GET', token: 'tok', capability: 'cap', auth: true, ci: false },
    { method: 'GET', token: '', capability: 'cap', auth: false, ci: false },
    { method: 'GET', token: 'tok', capability: '', auth: true, ci: false },
    { method: 'GET', token: '', capability: '', auth: false, ci: false },
    { method: 'POST', token: 'tok', capability: 'cap', auth: true, ci: true },
    { method: 'POST', token: '', capability: 'cap', auth: false, ci: true },
    { method: 'POST', token: 'tok', capability: '', auth: true, ci: false },
    { method: 'POST', token: '', capability: '', auth: false, ci: false },
  ]
  it.each(cases)('$method with token "$token" and capability "$capability"', async ({ method, token, capability, auth, ci }) => {
    if (token) localStorage.setItem(tokenStorageKey, token)
    setCiCapability(capability)
    answer(200, '{}')
    await (method === 'GET' ? ciApi.inspect() : ciApi.cancel('p', 'a1'))
    const headers = sent[0]!.headers
    expect(headers.Authorization).toBe(auth ? `Bearer ${token}` : undefined)
    expect(headers['X-Corvane-CI-Capability']).toBe(ci ? capability : undefined)
    if (method === 'POST') expect(headers['Content-Type']).toBe('application/json')
  })
})

describe('ciRequest failures', () => {
  const cases = [
    { status: 404, body: '{"detail":"no such pipeline","error":"x"}', kind: 'unexpected', message: 'GET /ci/pipelines/p1?projectId=a%20b → 404: no such pipeline' },
    { status: 404, body: '', kind: 'unexpected', message: 'GET /ci/pipelines/p1?projectId=a%20b → 404' },
    { status: 409, body: '{"error":"preview is stale"}', kind: 'unexpected', message: 'GET /ci/pipelines/p1?projectId=a%20b → 409: preview is stale' },
    { status: 401, body: '{}', kind: 'auth-required', message: 'GET /ci/pipelines/p1?projectId=a%20b → 401' },
    { status: 403, body: 'not json', kind: 'forbidden', message: 'GET /ci/pipelines/p1?projectId=a%20b → 403' },
    { status: 502, body: '{"detail":"down"}', kind: 'server', message: 'GET /ci/pipelines/p1?projectId=a%20b → 502: down' },
  ]
  it.each(cases)('$status gives $kind', async ({ status, body, kind, message }) => {
    answer(status, body)
    const error = (await failure(() => ciApi.preview('a b', 'p1'))) as ApiError
    expect(error).toBeInstanceOf(ApiError)
    expect(error).toMatchObject({ kind, status, message })
    expect(error.detail).toBeUndefined()
  })

  it('redacts the token and the capability from the runtime text', async () => {
    localStorage.setItem(tokenStorageKey, 'tok-secret')
    setCiCapability('cap-secret')
    answer(400, '{"detail":"got tok-secret and cap-secret, Bearer abc"}')
    const error = (await failure(() => ciApi.cancel('p', 'a1'))) as ApiError
    expect(error.message).toBe('POST /ci/runs/a1/cancel → 400: got [redacted] and [redacted], Bearer [redacted]')
  })

  it('passes a send failure and a bad JSON answer on as platform errors', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))))
    const sendError = await failure(() => ciApi.inspect())
    expect(sendError).toBeInstanceOf(TypeError)
    answer(200, 'not json')
    const parseError = await failure(() => ciApi.inspect())
    expect(parseError).toBeInstanceOf(SyntaxError)
  })

  it.each(['.', '..', '%2e', '%2E%2e'])('refuses the identifier %s before any request', async (id) => {
    answer(200, '{}')
    const error = (await failure(() => ciApi.cancel('p', id))) as ApiError
    expect(error).toBeInstanceOf(ApiError)
    expect(error.kind).toBe('invalid-request')
    expect(sent).toHaveLength(0)
  })
})

describe('ciApi requests', () => {
  it('builds each operation as the runtime expects', async () => {
    answer(200, '{}')
    await ciApi.history('a b/c')
    await ciApi.attempt('p', 'att/1')
    await ciApi.logs('a b', 'att 1', 'job#1')
    await ciApi.logs('p', 'a', 'j', 'c 1')
    await ciApi.previewWithOptions('p', 'ci.yml', { includeWorkingChanges: false, packageManager: undefined })
    await ciApi.start({
      projectId: 'p',
      pipelineId: 'x',
      previewDigest: 'd',
      sourceDigest: 's',
      idempotencyKey: 'k',
      trustProject: true,
    })
    expect(sent.map((s) => `${s.method} ${s.url}`)).toEqual([
      'GET /ci/runs?projectId=a%20b%2Fc',
      'GET /ci/runs/att%2F1?projectId=p',
      'GET /ci/runs/att%201/jobs/job%231/logs?projectId=a+b&limit=32768',
      'GET /ci/runs/a/jobs/j/logs?projectId=p&limit=32768&cursor=c+1',
      'POST /ci/pipelines/ci.yml/preview',
      'POST /ci/runs',
    ])
    expect(sent[4]!.body).toBe('{"projectId":"p","options":{"includeWorkingChanges":false}}')
    expect(sent[5]!.body).toBe(
      '{"projectId":"p","pipelineId":"x","previewDigest":"d","sourceDigest":"s","idempotencyKey":"k","trustProject":true}',
    )
  })

  it('encodes the log query in the order projectId, limit, cursor', () => {
    expect(logsQuery('a&b=c', 10, 'x/y')).toBe('projectId=a%26b%3Dc&limit=10&cursor=x%2Fy')
    expect(logsQuery('p', 5, null)).toBe('projectId=p&limit=5')
  })
})
