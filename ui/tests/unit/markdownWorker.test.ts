// @vitest-environment jsdom
// The page's side of the parsing worker, against a fake worker that answers when told to.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

class FakeWorker {
  static made: FakeWorker[] = []
  onmessage: ((e: { data: unknown }) => void) | null = null
  onerror: ((e: { preventDefault(): void }) => void) | null = null
  posted: { id: number; content: string }[] = []
  terminated = false
  constructor() {
    FakeWorker.made.push(this)
  }
  postMessage(job: { id: number; content: string }) {
    this.posted.push(job)
  }
  terminate() {
    this.terminated = true
  }
  ready() {
    this.onmessage?.({ data: { ready: true } })
  }
  answer(html: string) {
    const job = this.posted.at(-1)!
    this.onmessage?.({ data: { id: job.id, html } })
  }
}

async function load() {
  vi.resetModules()
  return import('../../src/components/markdown/renderMarkdown')
}

describe('Markdown in a worker', () => {
  beforeEach(() => {
    FakeWorker.made = []
    vi.useFakeTimers()
    vi.stubGlobal('Worker', FakeWorker)
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('sanitises what the worker parsed, one body at a time', async () => {
    const { renderMarkdown } = await load()
    const first = renderMarkdown('first')
    const second = renderMarkdown('second')
    const [worker] = FakeWorker.made
    worker!.ready()
    expect(worker!.posted.map((j) => j.content)).toEqual(['first'])
    worker!.answer('<p onclick="x()" role="alert">one</p>')
    expect(await first).toEqual({ kind: 'html', html: '<p>one</p>' })
    expect(worker!.posted.map((j) => j.content)).toEqual(['first', 'second'])
    worker!.answer('<p>two</p>')
    expect(await second).toEqual({ kind: 'html', html: '<p>two</p>' })
  })

  it('shows a body past the deadline as text, ends that worker and starts another for the next', async () => {
    const { renderMarkdown, tooSlowReason } = await load()
    const slow = renderMarkdown('*a '.repeat(3))
    const next = renderMarkdown('next')
    FakeWorker.made[0]!.ready()
    await vi.advanceTimersByTimeAsync(5_000)
    expect(await slow).toEqual({ kind: 'text', text: '*a '.repeat(3), reason: tooSlowReason })
    expect(FakeWorker.made[0]!.terminated).toBe(true)
    const fresh = FakeWorker.made[1]!
    fresh.ready()
    expect(fresh.posted.map((j) => j.content)).toEqual(['next'])
    fresh.answer('<p>next</p>')
    expect(await next).toEqual({ kind: 'html', html: '<p>next</p>' })
  })

  it('counts the deadline from when the worker is ready, not while it loads', async () => {
    const { renderMarkdown } = await load()
    const body = renderMarkdown('body')
    await vi.advanceTimersByTimeAsync(8_000)
    FakeWorker.made[0]!.ready()
    FakeWorker.made[0]!.answer('<p>body</p>')
    expect(await body).toEqual({ kind: 'html', html: '<p>body</p>' })
  })

  it('tries a worker that failed to load again, and renders the body in it', async () => {
    const { renderMarkdown } = await load()
    const body = renderMarkdown('*in a worker*')
    FakeWorker.made[0]!.onerror?.({ preventDefault() {} })
    await vi.advanceTimersByTimeAsync(500)
    const second = FakeWorker.made[1]!
    second.ready()
    expect(second.posted.map((j) => j.content)).toEqual(['*in a worker*'])
    second.answer('<p><em>in a worker</em></p>')
    expect(await body).toEqual({ kind: 'html', html: '<p><em>in a worker</em></p>' })
  })

  it('shows the bodies as text when no worker loads, remembers none of them, and tries again later', async () => {
    const { renderMarkdown, renderedRecently, notLoadedReason } = await load()
    const body = renderMarkdown('**later**')
    for (const wait of [500, 1_000, 0]) {
      FakeWorker.made.at(-1)!.onerror?.({ preventDefault() {} })
      await vi.advanceTimersByTimeAsync(wait)
    }
    expect(FakeWorker.made).toHaveLength(3)
    expect(await body).toEqual({ kind: 'text', text: '**later**', reason: notLoadedReason })
    expect(renderedRecently('**later**')).toBeNull()
    // Meanwhile a body is shown as text at once, without another load.
    expect(await renderMarkdown('other')).toMatchObject({ kind: 'text', reason: notLoadedReason })
    expect(FakeWorker.made).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(30_000)
    const again = renderMarkdown('**later**')
    const fresh = FakeWorker.made[3]!
    fresh.ready()
    fresh.answer('<p><strong>later</strong></p>')
    expect(await again).toEqual({ kind: 'html', html: '<p><strong>later</strong></p>' })
  })

  it('does not remember a body that was too slow: shown again, it is parsed again', async () => {
    const { renderMarkdown, renderedRecently, tooSlowReason } = await load()
    const slow = renderMarkdown('busy')
    FakeWorker.made[0]!.ready()
    await vi.advanceTimersByTimeAsync(5_000)
    expect(await slow).toMatchObject({ kind: 'text', reason: tooSlowReason })
    expect(renderedRecently('busy')).toBeNull()
    const again = renderMarkdown('busy')
    FakeWorker.made[1]!.ready()
    FakeWorker.made[1]!.answer('<p>busy</p>')
    expect(await again).toEqual({ kind: 'html', html: '<p>busy</p>' })
  })

  it('shows a body rendered recently again at once, without the worker', async () => {
    const { renderMarkdown, renderedRecently } = await load()
    const first = renderMarkdown('again')
    FakeWorker.made[0]!.ready()
    FakeWorker.made[0]!.answer('<p>again</p>')
    await first
    expect(renderedRecently('again')).toEqual({ kind: 'html', html: '<p>again</p>' })
    expect(await renderMarkdown('again')).toEqual({ kind: 'html', html: '<p>again</p>' })
    expect(FakeWorker.made[0]!.posted).toHaveLength(1)
  })

  it('declines an oversized body without asking the worker', async () => {
    const { renderMarkdown, tooLargeReason, maxMarkdownLength } = await load()
    const big = 'a'.repeat(maxMarkdownLength + 1)
    expect(await renderMarkdown(big)).toEqual({ kind: 'text', text: big, reason: tooLargeReason })
    expect(FakeWorker.made).toHaveLength(0)
  })
})
