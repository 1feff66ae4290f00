// The one generic runtime request: bearer header, failure classification, strict decoding.
import { INVALID, isPlainObject, type Decoder } from './decode'
import { ApiError, classifyError, type ErrorBody } from './errors'
import { readToken, redactToken } from './token'

export interface RequestInit {
  method?: string
  headers?: Record<string, string>
  body?: string
  /** Time allowed for the whole exchange, body included; default `readTimeoutMs`. */
  timeoutMs?: number
}

// A runtime that stops answering must not hold a request (and one of the browser's few
// connections to it) for ever: past these times the request is aborted and counts as the
// runtime not being reached.
export const readTimeoutMs = 10_000
export const actionTimeoutMs = 15_000
/** Generation writes a plan with a model, and a run executes a target file: both take longer. */
export const longActionTimeoutMs = 120_000

/**
 * fetch with a deadline over the whole exchange: the answer's body is read before the
 * deadline is lifted. Rejects when no answer or no whole body arrived in time.
 */
export async function fetchWithin(
  url: string,
  init: { method: string; headers: Record<string, string>; body?: string },
  timeoutMs: number,
): Promise<{ status: number; text: string }> {
  // The platform's own timer: a request in flight starts no timer of the page.
  const signal = AbortSignal.timeout(timeoutMs)
  try {
    const response = await fetch(url, { ...init, signal })
    return { status: response.status, text: await response.text() }
  } catch (error) {
    if (signal.aborted) throw new DOMException('The runtime did not answer in time.', 'TimeoutError')
    throw error
  }
}

/** The redacted `error` and `detail` of a failed answer's body text. */
export function readErrorBody(text: string, token: string): ErrorBody | undefined {
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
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

  // No answer, no whole body (a connection cut mid-answer) or no answer in time: the
  // runtime was not reached, whatever the status line said.
  let response: { status: number; text: string }
  try {
    response = await fetchWithin(url, { method, headers, body: init.body }, init.timeoutMs ?? readTimeoutMs)
  } catch {
    throw new ApiError(classifyError(operation))
  }

  if (response.status < 200 || response.status > 299) {
    const body = readErrorBody(response.text, token)
    const record = classifyError(operation, response.status, body)
    const said = body?.detail || body?.error
    throw new ApiError(record, `${method} ${url} → ${response.status}${said ? `: ${said}` : ''}`)
  }

  let parsed: unknown
  try {
    parsed = JSON.parse(response.text)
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
