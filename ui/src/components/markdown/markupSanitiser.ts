// The one sanitiser of markup written by agents: rendered Markdown and drawn diagrams. Both
// keep nothing that loads from another origin by itself (images, references, styles), nothing
// that acts before anyone asks, and no roles, ARIA attributes or tab stops, which could make a
// screen reader announce anything or reorder the Tab sequence. Markdown also loses styles,
// classes and ids; a diagram keeps them (its drawing depends on them) with its styles scrubbed.
import createDOMPurify, { type Config, type DOMPurify, type UponSanitizeAttributeHookEvent } from 'dompurify'

// Attributes whose address the browser fetches by itself. A link's href is not one of them: it
// loads only when followed, in a new tab.
export const fetchedAttributes = new Set(['src', 'href', 'xlink:href', 'background', 'poster', 'data', 'action', 'formaction'])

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

/** Style text that could load something: a reference other than to this document's own
 *  fragments (`url(#marker)`), an import, an image set (which takes bare strings as addresses),
 *  or an escape beside a function or rule, which could spell any of these. */
export function cssCouldFetch(css: string): boolean {
  return /@import|image-set|url\s*\(\s*(?!['"]?\s*#)/i.test(css) || (css.includes('\\') && /[(@]/.test(css))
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

// Created on first use with its own hooks, so the sanitiser's shared default instance (which
// the diagram library uses for its labels) is untouched.
function sanitiser(): DOMPurify {
  if (purifier) return purifier
  const own = createDOMPurify(window)
  own.addHook('uponSanitizeElement', (node) => {
    if (node.nodeName.toLowerCase() === 'style' && cssCouldFetch(node.textContent ?? '')) node.textContent = ''
  })
  own.addHook('uponSanitizeAttribute', (node: Element, data: UponSanitizeAttributeHookEvent) => {
    const name = data.attrName.toLowerCase()
    // Styles and presentation attributes (fill="url(…)") may point at other documents.
    if (!fetchedAttributes.has(name) && cssCouldFetch(data.attrValue)) data.keepAttr = false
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

// Form controls could pose as the interface's own fields (a fake password prompt); a dialog
// drawn open could pose as the interface's own; media and embedded documents play or load by
// themselves.
export const forbiddenTags = [
  'form', 'input', 'button', 'textarea', 'select',
  'dialog', 'audio', 'video', 'source', 'track', 'picture',
  'object', 'embed', 'iframe', 'frame', 'frameset', 'applet', 'portal',
]
// Names could clash with the page's elements or shadow document properties; autoplay and open
// make an element act before anyone asks; srcset and ping name further addresses; roles and tab
// stops belong to the interface.
export const forbiddenAttributes = ['name', 'autoplay', 'open', 'srcset', 'ping', 'role', 'tabindex']

const markdownOptions: Config = {
  FORBID_TAGS: [...forbiddenTags, 'style'],
  // Styles and the interface's own classes could lay an overlay over the page; ids could clash.
  FORBID_ATTR: [...forbiddenAttributes, 'style', 'class', 'id'],
  ALLOW_ARIA_ATTR: false,
}

const diagramOptions: Config = {
  USE_PROFILES: { svg: true, svgFilters: true, html: true },
  ADD_TAGS: ['foreignObject', 'style'],
  // Labels are HTML inside the drawing.
  HTML_INTEGRATION_POINTS: { foreignobject: true, 'annotation-xml': true },
  FORBID_TAGS: forbiddenTags,
  FORBID_ATTR: forbiddenAttributes,
  ALLOW_ARIA_ATTR: false,
}

/** Whether this page can sanitise at all; where it cannot, the sanitiser would hand back its
 *  input unchanged, so callers show text instead. */
export function canSanitise(): boolean {
  return sanitiser().isSupported
}

export function sanitiseMarkdownHtml(html: string): string {
  return sanitiser().sanitize(html, markdownOptions)
}

/** A diagram library's SVG, with its labels, links and styles held to the same rules. */
export function sanitiseDiagramSvg(svg: string): string {
  return sanitiser().sanitize(svg, diagramOptions)
}
