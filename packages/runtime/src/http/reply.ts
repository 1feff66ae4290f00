// Answers as plain values; the server writes them out in one place.

export interface Reply {
  status: number
  headers?: Record<string, string>
  body?: string | Buffer
}

export function json(status: number, value: unknown, headers: Record<string, string> = {}): Reply {
  return {
    status,
    headers: { 'content-type': 'application/json; charset=utf-8', 'cache-control': 'no-store', ...headers },
    body: JSON.stringify(value),
  }
}

export function ok(value: unknown): Reply {
  return json(200, value)
}

// Every failure carries `error` (short, matched by the interface) and `detail` (human text).
export function failure(status: number, error: string, detail?: string): Reply {
  return json(status, detail === undefined ? { error } : { error, detail })
}
