// One parsing worker for the page, fed one body at a time. A parse that runs past its deadline
// is given up: the worker is ended (the only way to stop a running parse) and the next body gets
// a fresh one. Where no worker can start (a test environment, an engine without them), the
// caller parses on the page instead.
import type { MarkdownAnswer, MarkdownJob } from './markdown.worker'

export type ParseOutcome = { html: string } | { failed: true } | { late: true } | { unavailable: true }

/** How long one body may take the parser. */
export const parseDeadlineMs = 5_000
/** How long a new worker may take to load before the page parses for itself. */
const loadDeadlineMs = 15_000

type Waiting = { job: MarkdownJob; done: (outcome: ParseOutcome) => void }

let worker: Worker | null = null
let ready = false
let unavailable = false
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

function giveUp(): void {
  unavailable = true
  endWorker()
  for (const waiting of [current, ...queue.splice(0)]) waiting?.done({ unavailable: true })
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
      clearTimeout(timer)
      pump()
    } else if (current && answer.id === current.job.id) {
      finish('html' in answer ? { html: answer.html } : { failed: true })
    }
  }
  // The worker catches every parse failure itself, so an error here is one of loading it.
  made.onerror = (event) => {
    event.preventDefault()
    giveUp()
  }
  timer = setTimeout(giveUp, loadDeadlineMs)
  return made
}

function pump(): void {
  if (current || queue.length === 0 || unavailable) return
  if (!worker) {
    worker = start()
    if (!worker) return giveUp()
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
  if (unavailable || typeof Worker === 'undefined') return Promise.resolve({ unavailable: true })
  return new Promise((done) => {
    queue.push({ job: { id: nextId++, content }, done })
    pump()
  })
}
