// The one generic runtime request: bearer header, failure classification, strict decoding.
import { INVALID, isPlainObject, type Decoder } from './decode'
import { ApiError, classifyError, type ErrorBody } from './errors'
import { readToken, redactToken } from './token'

export interface RequestInit {
  method?: string
  headers?: Record<string, string>
  body?: string
}

export async function readErrorBody(response: Response, token: string): Promise<ErrorBody | undefined> {
  let parsed: unknown
  try {
    parsed = JSON.parse(await response.text())
  } catch {
    return undefined
  }
  if (!isPlainObject(parsed)) return undefined
  const body: ErrorBody = {}
  for (const member of ['error', 'detail'] as const) {
    const value = parsed[member]
    if (typeof value !== 'string') continue
    const redacted = redactToken(value, token)
    if (redacted) body[member] = redacted
  }
  return body.error || body.detail ? body : undefined
}

export async function requestJson<T>(
  operation: string,
  url: string,
  decoder: Decoder<T>,
  init: RequestInit = {},
): Promise<T> {
  const headers: Record<string, string> = { ...init.headers }
  const token = readToken()
  if (token) headers.Authorization = `Bearer ${token}`
  const method = init.method ?? 'GET'

  let response: Response
  try {
    response = await fetch(url, { method, headers, body: init.body })
  } catch {
    throw new ApiError(classifyError(operation))
  }

  if (response.status < 200 || response.status > 299) {
    const body = await readErrorBody(response, token)
    const record = classifyError(operation, response.status, body)
    const said = body?.detail || body?.error
    throw new ApiError(record, `${method} ${url} → ${response.status}${said ? `: ${said}` : ''}`)
  }

  let parsed: unknown
  try {
    parsed = JSON.parse(await response.text())
  } catch {
    throw new ApiError({
      kind: 'unexpected',
      operation,
      status: response.status,
      detail: 'The runtime returned invalid JSON.',
      retryable: true,
    })
  }

  const decoded = decoder(parsed)
  if (decoded === INVALID) {
    throw new ApiError({
      kind: 'unexpected',
      operation,
      status: response.status,
      detail: `The runtime returned a malformed ${operation} payload.`,
      retryable: true,
    })
  }
  return decoded
}
