// The error model: every failed runtime request becomes one of a fixed set of kinds.

export const errorKinds = [
  'auth-required',
  'forbidden',
  'plan-not-found',
  'decision-not-found',
  'target-unconfigured',
  'target-file-not-found',
  'plan-not-resumable',
  'invalid-request',
  'file-too-large',
  'runner-unavailable',
  'network',
  'server',
  'unexpected',
] as const
export type ErrorKind = (typeof errorKinds)[number]

export const retryableKinds: readonly ErrorKind[] = ['auth-required', 'network', 'server', 'unexpected']
export const lastGoodKinds: readonly ErrorKind[] = ['network', 'server', 'auth-required']

export type Operation =
  | 'status'
  | 'plans'
  | 'plan'
  | 'decisions'
  | 'decision'
  | 'halts'
  | 'pause'
  | 'resume'
  | 'shutdown'
  | 'target-list'
  | 'target-file'
  | 'target-run'
  | 'system-resources'
  | 'system-providers'
  | 'system-launch'
  | 'generate'

export interface ApiErrorRecord {
  kind: ErrorKind
  operation: string
  status?: number
  detail?: string
  retryable: boolean
}

export interface ErrorBody {
  error?: string
  detail?: string
}

const userMessages: Record<ErrorKind, string> = {
  network: 'The runtime could not be reached.',
  'auth-required': 'Authentication is required.',
  forbidden: 'The runtime refused this operation.',
  server: 'The runtime reported a server error.',
  'plan-not-found': 'This plan was not found.',
  'decision-not-found': 'This decision was not found.',
  'target-unconfigured': 'No target is configured; pass --target to the runtime.',
  'target-file-not-found': 'The selected target file was not found.',
  'plan-not-resumable': 'This plan is not currently resumable.',
  'file-too-large': 'The selected file is too large to preview.',
  'runner-unavailable': 'No runner is available for this file.',
  'invalid-request': 'The runtime rejected this request.',
  unexpected: 'The runtime returned an unexpected response.',
}

export function isErrorKind(value: unknown): value is ErrorKind {
  return typeof value === 'string' && (errorKinds as readonly string[]).includes(value)
}

function kindFor(operation: string, status: number | undefined, body: ErrorBody | undefined): ErrorKind {
  if (status === undefined) return 'network'
  if (status === 401) return 'auth-required'
  if (status === 403) return 'forbidden'
  if (status >= 500) return 'server'
  const text = `${body?.error ?? ''} ${body?.detail ?? ''}`.toLowerCase()
  const onFile = operation === 'target-file' || operation === 'target-run'
  if (status === 404) {
    if (operation === 'plan') return 'plan-not-found'
    if (operation === 'decision') return 'decision-not-found'
    if (operation.startsWith('target-') && text.includes('target') && text.includes('not configured'))
      return 'target-unconfigured'
    if (onFile && text.includes('file') && text.includes('not found')) return 'target-file-not-found'
  }
  if (status === 409 && operation === 'resume') return 'plan-not-resumable'
  if (status === 413 && operation === 'target-file') return 'file-too-large'
  if (status === 415 && operation === 'target-run') return 'runner-unavailable'
  if (status === 400 && onFile) return 'invalid-request'
  return 'unexpected'
}

export function classifyError(operation: string, status?: number, body?: ErrorBody): ApiErrorRecord {
  const kind = kindFor(operation, status, body)
  const record: ApiErrorRecord = { kind, operation, retryable: retryableKinds.includes(kind) }
  if (status !== undefined) record.status = status
  const detail = body?.detail || body?.error
  if (detail) record.detail = detail
  return record
}

export class ApiError extends Error implements ApiErrorRecord {
  readonly kind: ErrorKind
  readonly operation: string
  readonly status?: number
  readonly detail?: string
  readonly retryable: boolean

  /** From a record, or from an HTTP status alone (classified as operation "status"). */
  constructor(source: ApiErrorRecord | number, message?: string) {
    const record = typeof source === 'number' ? classifyError('status', source) : source
    super(message || record.detail || `${record.operation} failed (${record.kind})`)
    this.name = 'ApiError'
    this.kind = record.kind
    this.operation = record.operation
    if (record.status !== undefined) this.status = record.status
    if (record.detail !== undefined) this.detail = record.detail
    this.retryable = record.retryable
  }
}

export function toApiError(value: unknown, operation: string): ApiErrorRecord {
  if (typeof value === 'object' && value !== null) {
    const v = value as Record<string, unknown>
    if (isErrorKind(v.kind) && typeof v.operation === 'string' && typeof v.retryable === 'boolean') {
      const record: ApiErrorRecord = { kind: v.kind, operation: v.operation, retryable: v.retryable }
      if (typeof v.status === 'number') record.status = v.status
      if (typeof v.detail === 'string') record.detail = v.detail
      return record
    }
  }
  return classifyError(operation)
}

export function errorMessage(record: { kind: string }): string {
  return isErrorKind(record.kind) ? userMessages[record.kind] : userMessages.unexpected
}

export type NoticePhase = 'pending' | 'success' | 'error'

export function mutationNoticeText(operation: string, phase: string): string {
  const labels: Record<string, string> = {
    generate: 'Blueprint generation',
    pause: 'Pause',
    shutdown: 'Shutdown',
    resume: 'Plan resume',
  }
  const label = labels[operation] ?? 'Target run'
  if (phase === 'pending') return `${label} in progress.`
  if (phase === 'success') return `${label} acknowledged.`
  return `${label} failed. Recovery input and prior results were preserved.`
}
