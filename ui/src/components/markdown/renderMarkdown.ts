// Markdown written by agents, rendered the way a code host renders comments (see
// markdownParser) and sanitised so that no script, form, style, embedded media, role or
// page-level name survives, nothing loads from another origin, and every link opens outside the
// interface (markupSanitiser). Parsing runs in a worker with a deadline; sanitising stays on the
// page. The renderer never fails: a body it cannot or will not render comes back as plain text
// with the reason.
import { canSanitise, sanitiseMarkdownHtml } from './markupSanitiser'
import { maxMarkdownLength, maxMarkdownNesting, nestingDepth, parseMarkdown } from './markdownParser'
import { parseDeadlineMs, parseInWorker } from './markdownWorker'

export { maxMarkdownLength, maxMarkdownNesting, nestingDepth }

export type RenderedMarkdown = { kind: 'html'; html: string } | { kind: 'text'; text: string; reason: string }

export const tooLargeReason = 'This text is larger than 128 KiB, so it is shown as plain text.'
export const tooDeepReason = `This text nests deeper than ${maxMarkdownNesting} levels, so it is shown as plain text.`
export const failedReason = 'This text could not be rendered as Markdown, so it is shown as plain text.'
export const notLoadedReason = 'The Markdown renderer could not be loaded, so this text is shown as plain text.'
export const tooSlowReason = `This text took longer than ${parseDeadlineMs / 1000} s to render as Markdown, so it is shown as plain text.`

const asText = (content: string, reason: string): RenderedMarkdown => ({ kind: 'text', text: content, reason })

// The bounds that need no parsing; null when the body may be parsed.
function declined(content: string): RenderedMarkdown | null {
  if (content.length > maxMarkdownLength) return asText(content, tooLargeReason)
  if (nestingDepth(content) > maxMarkdownNesting) return asText(content, tooDeepReason)
  // The sanitiser hands back its input unchanged where it cannot work; show the text instead.
  if (!canSanitise()) return asText(content, failedReason)
  return null
}

function sanitised(content: string, html: string): RenderedMarkdown {
  try {
    return { kind: 'html', html: sanitiseMarkdownHtml(html) }
  } catch {
    return asText(content, failedReason)
  }
}

/** Parses on the page itself: where no worker runs, and for callers that need the answer now. */
export function renderMarkdownNow(content: string): RenderedMarkdown {
  try {
    return declined(content) ?? sanitised(content, parseMarkdown(content))
  } catch {
    return asText(content, failedReason)
  }
}

// The last few renderings, so a body shown again (a decision expanded once more, a dialog
// reopened) is on screen at once instead of blank until the worker answers.
const recent = new Map<string, RenderedMarkdown>()
const recentLimit = 24

function remember(content: string, rendered: RenderedMarkdown): RenderedMarkdown {
  recent.delete(content)
  recent.set(content, rendered)
  if (recent.size > recentLimit) recent.delete(recent.keys().next().value!)
  return rendered
}

/** The rendering of `content` when it was rendered recently, else null. */
export function renderedRecently(content: string): RenderedMarkdown | null {
  return recent.get(content) ?? null
}

/** The rendering, and whether it says what the body is whatever the page's load (what the worker parsed, or a bound). */
async function parsedOffPage(content: string): Promise<{ rendered: RenderedMarkdown; lasting: boolean }> {
  const early = declined(content)
  if (early) return { rendered: early, lasting: true }
  const outcome = await parseInWorker(content)
  if ('html' in outcome) return { rendered: sanitised(content, outcome.html), lasting: true }
  if ('failed' in outcome) return { rendered: asText(content, failedReason), lasting: true }
  // Too slow now, or no worker now: the same body may render when it is shown again.
  if ('late' in outcome) return { rendered: asText(content, tooSlowReason), lasting: false }
  if ('unloaded' in outcome) return { rendered: asText(content, notLoadedReason), lasting: false }
  return { rendered: renderMarkdownNow(content), lasting: true }
}

/** What a view shows for `content`, parsed off the page where a worker can run. */
export async function renderMarkdown(content: string): Promise<RenderedMarkdown> {
  if (typeof content !== 'string') return renderMarkdownNow(content)
  const known = renderedRecently(content)
  if (known) return known
  const { rendered, lasting } = await parsedOffPage(content)
  return lasting ? remember(content, rendered) : rendered
}
