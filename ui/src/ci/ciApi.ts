// The CI client. Answers are handed over exactly as received (no decoder); failures with a
// status become an ApiError whose message names the request, redacted of the bearer token
// and of the CI capability.
import { ApiError } from '../api/errors'
import { actionTimeoutMs, fetchWithin, readErrorBody, readTimeoutMs } from '../api/request'
import { readToken, redactToken } from '../api/token'
import { getCiCapability } from './capability'
import type {
  CiAttempt,
  CiInspection,
  CiLogPage,
  CiPreview,
  CiPreviewOptions,
  CiStartRequest,
  CiStartResult,
} from './records'

export interface CiRequestInit {
  method?: string
  headers?: Record<string, string>
  body?: string
}

export const defaultLogLimit = 32768

export async function ciRequest<T>(url: string, init: CiRequestInit = {}): Promise<T> {
  const method = init.method ?? 'GET'
  const headers: Record<string, string> = { ...init.headers }
  const token = readToken()
  if (token) headers.Authorization = `Bearer ${token}`
  const capability = getCiCapability()
  if (method === 'POST' && capability) headers['X-Corvane-CI-Capability'] = capability

  // A request that cannot be sent, or that gets no whole answer in time, fails with the
  // platform's own error.
  const timeoutMs = method === 'GET' ? readTimeoutMs : actionTimeoutMs
  const response = await fetchWithin(url, { method, headers, body: init.body }, timeoutMs)

  if (response.status < 200 || response.status > 299) {
    const body = readErrorBody(response.text, token)
    const found = body?.detail || body?.error
    const said = found && capability ? redactToken(found, capability) : found
    throw new ApiError(response.status, `${method} ${url} → ${response.status}${said ? `: ${said}` : ''}`)
  }
  return JSON.parse(response.text) as T
}

/** An identifier that would change the path's meaning ("." or "..", plain or percent-encoded) is refused. */
export function pathSegment(id: string): string {
  let decoded = id
  try {
    decoded = decodeURIComponent(id)
  } catch {
    // Not percent-encoded text; the raw form is checked.
  }
  if (id === '.' || id === '..' || decoded === '.' || decoded === '..')
    throw new ApiError({ kind: 'invalid-request', operation: 'ci', retryable: false }, `Refused identifier "${id}"`)
  return encodeURIComponent(id)
}

const projectQuery = (projectId: string) => `projectId=${encodeURIComponent(projectId)}`

function post<T>(url: string, body: unknown): Promise<T> {
  return ciRequest<T>(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
}

export function logsQuery(projectId: string, limit: number, cursor?: string | null): string {
  const query = new URLSearchParams()
  query.set('projectId', projectId)
  query.set('limit', String(limit))
  if (cursor !== undefined && cursor !== null) query.set('cursor', cursor)
  return query.toString()
}

export const ciApi = {
  inspect: async () => ciRequest<CiInspection>('/ci/inspect'),
  preview: async (projectId: string, pipelineId: string) =>
    ciRequest<CiPreview>(`/ci/pipelines/${pathSegment(pipelineId)}?${projectQuery(projectId)}`),
  previewWithOptions: async (projectId: string, pipelineId: string, options: CiPreviewOptions) =>
    post<CiPreview>(`/ci/pipelines/${pathSegment(pipelineId)}/preview`, { projectId, options }),
  start: async (request: CiStartRequest) => post<CiStartResult>('/ci/runs', request),
  history: async (projectId: string) => ciRequest<CiAttempt[]>(`/ci/runs?${projectQuery(projectId)}`),
  attempt: async (projectId: string, attemptId: string) =>
    ciRequest<CiAttempt>(`/ci/runs/${pathSegment(attemptId)}?${projectQuery(projectId)}`),
  logs: async (projectId: string, attemptId: string, jobAttemptId: string, cursor?: string | null, limit = defaultLogLimit) =>
    ciRequest<CiLogPage>(
      `/ci/runs/${pathSegment(attemptId)}/jobs/${pathSegment(jobAttemptId)}/logs?${logsQuery(projectId, limit, cursor)}`,
    ),
  cancel: async (projectId: string, attemptId: string) =>
    post<unknown>(`/ci/runs/${pathSegment(attemptId)}/cancel`, { projectId }),
}

export type CiClient = typeof ciApi

/** The message shown for any CI failure; a 401 also asks for authentication. */
export function failureMessage(error: unknown, requireAuthentication: () => void): string {
  if (error instanceof ApiError && error.status === 401) requireAuthentication()
  return error instanceof Error ? error.message : String(error)
}
