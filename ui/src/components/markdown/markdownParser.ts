// The Markdown parser, the same on the page and in its worker: GitHub-flavoured, single line
// breaks kept as text, task-list boxes as glyphs. Its output is not safe until sanitised.
import { Marked } from 'marked'

/** Longest body rendered as Markdown, in UTF-16 code units. Dense Markdown (a table or list
 *  every few lines) takes seconds per MiB to render and lay out (see bench/); a longer body is
 *  shown as text, which is cheap. */
export const maxMarkdownLength = 128 * 1024
/** Deepest nesting of quotes and list levels rendered as Markdown. The lexer re-reads every
 *  level's text, so its cost grows with the square of the depth (300 levels take about 0.5 s,
 *  5,000 overflow the stack). */
export const maxMarkdownNesting = 32

// A local instance: the global marked options are shared with anything else on the page.
const markdown = new Marked({
  gfm: true,
  breaks: false,
  async: false,
  renderer: {
    // Task-list boxes would be form controls; their state stays readable as a glyph.
    checkbox: ({ checked }) => (checked ? '☑' : '☐'),
  },
})

/** The deepest nesting of block quotes and indented list levels on any line (a cheap upper
 *  estimate: two spaces of indentation count as one level, a tab as two). */
export function nestingDepth(content: string): number {
  let deepest = 0
  let depth = 0
  let spaces = 0
  let atLineStart = true
  for (let i = 0; i < content.length; i++) {
    const c = content.charCodeAt(i)
    if (c === 10) {
      depth = 0
      spaces = 0
      atLineStart = true
      continue
    }
    if (!atLineStart) continue
    if (c === 62) {
      // ">" opens a quote; the indentation that counts is what follows the last marker.
      depth++
      spaces = 0
      if (content.charCodeAt(i + 1) === 32) i++
    } else if (c === 32) spaces++
    else if (c === 9) spaces += 4
    else {
      atLineStart = false
      continue
    }
    const level = depth + (spaces >> 1)
    if (level > deepest) deepest = level
  }
  return deepest
}

/** Unsanitised HTML for `content`; throws where the parser fails. */
export function parseMarkdown(content: string): string {
  return markdown.parse(content, { async: false })
}
