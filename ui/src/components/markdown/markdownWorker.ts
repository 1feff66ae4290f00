// One parsing worker for the page, fed one body at a time. A parse that runs past its deadline
// is given up: the worker is ended (the only way to stop a running parse) and the next body gets
// a fresh one. A worker that fails to load is tried again a few times, further apart each time;
// when none loads, the bodies waiting are `unloaded` (shown as text: a parse on the page could
// not be stopped at its deadline), and a body after a pause tries again. Only an engine without
// workers at all (a test environment) has the caller parse on the page.
import type { MarkdownAnswer, MarkdownJob } from './markdown.worker'

export type ParseOutcome =
  | { html: string }
  | { failed: true }
  | { late: true }
  | { unloaded: true }
  | { unavailable: true }

/** How long one body may take the parser. */
export const parseDeadlineMs = 5_000
/** How long a new worker may take to load; longer counts as a failed load. */
const loadDeadlineMs = 15_000
/** Loads tried before the bodies waiting are shown as text, the first retry after `firstRetryMs`, each next one after twice as long. */
const loadTries = 3
const firstRetryMs = 500
/** After that many failed loads, bodies are shown as text this long before a worker is tried again. */
const restMs = 30_000

type Waiting = { job: MarkdownJob; done: (outcome: ParseOutcome) => void }

let worker: Worker | null = null
let ready = false
let failedLoads = 0
let restingUntil = 0
let retry: ReturnType<typeof setTimeout> | undefined
let timer: ReturnType<typeof setTimeout> | undefined
let current: Waiting | null = null
const queue: Waiting[] = []
let nextId = 1

function createWorker(): Worker | null {
  if (typeof Worker === 'undefined') return null
  try {
    return new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' })
  } catch {
    // Engines without module workers; the built worker is a classic script as well.
    try {
      return new Worker(new URL('./markdown.worker.ts', import.meta.url))
    } catch {
      return null
    }
  }
}

function endWorker(): void {
  clearTimeout(timer)
  worker?.terminate()
  worker = null
  ready = false
}

function loadFailed(): void {
  endWorker()
  failedLoads++
  if (failedLoads < loadTries) {
    retry = setTimeout(() => {
      retry = undefined
      pump()
    }, firstRetryMs * 2 ** (failedLoads - 1))
    return
  }
  failedLoads = 0
  restingUntil = Date.now() + restMs
  for (const waiting of [current, ...queue.splice(0)]) waiting?.done({ unloaded: true })
  current = null
}

function finish(outcome: ParseOutcome): void {
  clearTimeout(timer)
  const done = current?.done
  current = null
  done?.(outcome)
  pump()
}

function start(): Worker | null {
  const made = createWorker()
  if (!made) return null
  made.onmessage = (event: MessageEvent<MarkdownAnswer | { ready: true }>) => {
    const answer = event.data
    if ('ready' in answer) {
      ready = true
      failedLoads = 0
      clearTimeout(timer)
      pump()
    } else if (current && answer.id === current.job.id) {
      finish('html' in answer ? { html: answer.html } : { failed: true })
    }
  }
  // The worker catches every parse failure itself, so an error here is one of loading it.
  made.onerror = (event) => {
    event.preventDefault()
    if (!ready) loadFailed()
  }
  timer = setTimeout(loadFailed, loadDeadlineMs)
  return made
}

function pump(): void {
  if (current || queue.length === 0 || retry !== undefined) return
  if (!worker) {
    worker = start()
    if (!worker) return loadFailed()
  }
  if (!ready) return
  current = queue.shift()!
  try {
    worker.postMessage(current.job)
  } catch {
    return finish({ failed: true })
  }
  timer = setTimeout(() => {
    endWorker()
    finish({ late: true })
  }, parseDeadlineMs)
}

/** Parses `content` in the worker; `unavailable` when the page has to parse it itself. */
export function parseInWorker(content: string): Promise<ParseOutcome> {
  if (typeof Worker === 'undefined') return Promise.resolve({ unavailable: true })
  if (Date.now() < restingUntil) return Promise.resolve({ unloaded: true })
  return new Promise((done) => {
    queue.push({ job: { id: nextId++, content }, done })
    pump()
  })
}
