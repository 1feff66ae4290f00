// The pieces the benchmark times, on a page of their own: the Markdown renderer and the log
// view's line bound, each followed by putting its output into the page and laying it out, as
// the views do.
import { renderMarkdown, renderMarkdownNow, type RenderedMarkdown } from '../../src/components/markdown/renderMarkdown'
import { shownLines } from '../../src/ci/logPaging'
import '../../src/styles/main.css'

const host = document.getElementById('app')!

function layOut(fill: (into: HTMLElement) => void): void {
  host.replaceChildren()
  const box = document.createElement('article')
  box.className = 'prose-cv'
  host.append(box)
  fill(box)
  void box.offsetHeight
}

function show(rendered: RenderedMarkdown, t0: number, t1: number): { parse: number; show: number; kind: string } {
  layOut((box) => {
    if (rendered.kind === 'html') box.innerHTML = rendered.html
    else box.textContent = rendered.text
  })
  return { parse: t1 - t0, show: performance.now() - t1, kind: rendered.kind }
}

/** Parsed on the page itself, as where no worker runs: the parse holds the page. */
function markdown(text: string): { parse: number; show: number; kind: string } {
  const t0 = performance.now()
  const rendered = renderMarkdownNow(text)
  return show(rendered, t0, performance.now())
}

/** Parsed in the worker, as the views do; `held` is the longest the page stood still meanwhile
 *  (a 10 ms timer's lateness), so sanitising and laying out count, parsing does not. */
async function markdownOffPage(text: string): Promise<{ parse: number; show: number; kind: string; held: number }> {
  let held = 0
  let last = performance.now()
  const probe = setInterval(() => {
    const now = performance.now()
    held = Math.max(held, now - last - 10)
    last = now
  }, 10)
  const t0 = performance.now()
  const rendered = await renderMarkdown(text)
  const r = show(rendered, t0, performance.now())
  await new Promise((done) => setTimeout(done, 20))
  clearInterval(probe)
  return { ...r, held: Math.max(held, r.show) }
}

function logPage(text: string, bounded: boolean): { bound: number; show: number } {
  const page = { entries: [{ stream: 'stdout', text }], hasMore: false, nextCursor: null }
  const t0 = performance.now()
  const lines = bounded ? shownLines(page) : page.entries
  const t1 = performance.now()
  layOut((box) => {
    box.style.whiteSpace = 'pre-wrap'
    box.style.wordBreak = 'break-all'
    box.style.maxHeight = '420px'
    box.style.overflow = 'auto'
    for (const line of lines) {
      const div = document.createElement('div')
      div.textContent = `[${line.stream}] ${line.text}`
      box.append(div)
    }
  })
  return { bound: t1 - t0, show: performance.now() - t1 }
}

Object.assign(window, { bench: { markdown, markdownOffPage, logPage } })
