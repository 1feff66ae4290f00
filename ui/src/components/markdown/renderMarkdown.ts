// Markdown written by agents, rendered the way a code host renders comments: GitHub-flavoured,
// single line breaks kept as text, and sanitised so that no script, form, style, embedded media
// or page-level name survives, nothing loads from another origin, and every link opens outside
// the interface. The renderer never throws: a body it cannot or will not render comes back as
// plain text with the reason.
import createDOMPurify, { type DOMPurify, type UponSanitizeAttributeHookEvent } from 'dompurify'
import { Marked } from 'marked'

export type RenderedMarkdown = { kind: 'html'; html: string } | { kind: 'text'; text: string; reason: string }

/** Longest body rendered as Markdown, in UTF-16 code units. Dense Markdown (a table or list
 *  every few lines) takes seconds per MiB to render and lay out (see bench/); a longer body is
 *  shown as text, which is cheap. */
export const maxMarkdownLength = 128 * 1024
/** Deepest nesting of quotes and list levels rendered as Markdown. The lexer re-reads every
 *  level's text, so its cost grows with the square of the depth (300 levels take about 0.5 s,
 *  5,000 overflow the stack). */
export const maxMarkdownNesting = 32

export const tooLargeReason = 'This text is larger than 128 KiB, so it is shown as plain text.'
export const tooDeepReason = `This text nests deeper than ${maxMarkdownNesting} levels, so it is shown as plain text.`
export const failedReason = 'This text could not be rendered as Markdown, so it is shown as plain text.'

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

// Attributes whose address the browser fetches by itself. A link's href is not one of them: it
// loads only when followed, in a new tab.
const fetchedAttributes = new Set(['src', 'href', 'xlink:href', 'background', 'poster', 'data', 'action', 'formaction'])

function isSameOrigin(address: string): boolean {
  try {
    return new URL(address.trim(), document.baseURI).origin === window.location.origin
  } catch {
    return false
  }
}

// DOMPurify itself admits data: only for images and media, which is where it may load.
const isLocalResource = (address: string) => /^\s*data:/i.test(address) || isSameOrigin(address)

const isWebAddress = (address: string) => /^\s*https?:\/\//i.test(address)

function isAnchor(node: Element): boolean {
  return node.nodeName.toLowerCase() === 'a'
}

// A remote image becomes what it stands for: its alt text, as a link to it when it has a web
// address. The replacement is visited and sanitised next, like any other node.
function replaceRemoteImage(image: Element): void {
  const address = image.getAttribute('src') ?? ''
  const label = image.getAttribute('alt') || image.getAttribute('title') || address
  const doc = image.ownerDocument
  let stand: Node = doc.createTextNode(label)
  if (isWebAddress(address)) {
    const link = doc.createElement('a')
    link.setAttribute('href', address.trim())
    link.textContent = label
    stand = link
  }
  image.replaceWith(stand)
}

let purifier: DOMPurify | undefined

// Created on first use with its own hooks, so the sanitiser's shared default instance is untouched.
function sanitiser(): DOMPurify {
  if (purifier) return purifier
  const own = createDOMPurify(window)
  own.addHook('uponSanitizeAttribute', (node: Element, data: UponSanitizeAttributeHookEvent) => {
    const name = data.attrName.toLowerCase()
    // References in presentation attributes (fill="url(…)") may point at other documents.
    if (/url\s*\(/i.test(data.attrValue)) data.keepAttr = false
    else if (!fetchedAttributes.has(name) || (name.endsWith('href') && isAnchor(node))) return
    else if (node.nodeName === 'IMG' && name === 'src') return
    else if (!isLocalResource(data.attrValue)) data.keepAttr = false
  })
  own.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'IMG') {
      if (!isLocalResource(node.getAttribute('src') ?? '')) replaceRemoteImage(node)
    } else if (isAnchor(node) && node.hasAttribute('href')) {
      node.setAttribute('target', '_blank')
      node.setAttribute('rel', 'noopener noreferrer')
    } else if (isAnchor(node)) {
      node.removeAttribute('target')
    }
  })
  purifier = own
  return own
}

const sanitiseOptions = {
  // Form controls could pose as the interface's own fields (a fake password prompt); a dialog
  // drawn open could pose as the interface's own; media and embedded documents play or load by
  // themselves.
  FORBID_TAGS: [
    'form', 'input', 'button', 'textarea', 'select', 'style',
    'dialog', 'audio', 'video', 'source', 'track', 'picture',
    'object', 'embed', 'iframe', 'frame', 'frameset', 'applet', 'portal',
  ],
  // Styles and the interface's own classes could lay an overlay over the page; ids and names
  // could clash with the page's elements or shadow document properties; autoplay and open make
  // an element act before anyone asks; srcset and ping name further addresses.
  FORBID_ATTR: ['style', 'class', 'id', 'name', 'autoplay', 'open', 'srcset', 'ping'],
}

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

/** What a view shows for `content`; synchronous, so a view never shows unrendered text. */
export function renderMarkdown(content: string): RenderedMarkdown {
  if (content.length > maxMarkdownLength) return { kind: 'text', text: content, reason: tooLargeReason }
  if (nestingDepth(content) > maxMarkdownNesting) return { kind: 'text', text: content, reason: tooDeepReason }
  try {
    const purify = sanitiser()
    // The sanitiser hands back its input unchanged where it cannot work; show the text instead.
    if (!purify.isSupported) return { kind: 'text', text: content, reason: failedReason }
    return { kind: 'html', html: purify.sanitize(markdown.parse(content, { async: false }), sanitiseOptions) }
  } catch {
    return { kind: 'text', text: content, reason: failedReason }
  }
}
