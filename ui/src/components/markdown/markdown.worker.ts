// Parses Markdown off the page, so a body that costs the parser seconds never holds up input;
// the page sanitises what comes back and gives up on a parse that runs past its deadline.
import { parseMarkdown } from './markdownParser'

export type MarkdownJob = { id: number; content: string }
export type MarkdownAnswer = { id: number; html: string } | { id: number; failed: true }

self.onmessage = (event: MessageEvent<MarkdownJob>) => {
  const { id, content } = event.data
  let answer: MarkdownAnswer
  try {
    answer = { id, html: parseMarkdown(content) }
  } catch {
    answer = { id, failed: true }
  }
  self.postMessage(answer)
}

self.postMessage({ ready: true })
