// Markdown written by agents, rendered the way a code host renders comments: GitHub-flavoured,
// single line breaks kept as text, and sanitised so that no script, form, style or page-level
// name survives and every link opens outside the interface.
import createDOMPurify, { type DOMPurify } from 'dompurify'
import { Marked } from 'marked'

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

let purifier: DOMPurify | undefined

// Created on first use with its own hooks, so the sanitiser's shared default instance is untouched.
function sanitiser(): DOMPurify {
  if (purifier) return purifier
  const own = createDOMPurify(window)
  own.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'A' && node.hasAttribute('href')) {
      node.setAttribute('target', '_blank')
      node.setAttribute('rel', 'noopener noreferrer')
    } else if (node.nodeName === 'A') {
      node.removeAttribute('target')
    }
  })
  purifier = own
  return own
}

const sanitiseOptions = {
  // Form controls could pose as the interface's own fields (a fake password prompt).
  FORBID_TAGS: ['form', 'input', 'button', 'textarea', 'select', 'style'],
  // Styles and the interface's own classes could lay an overlay over the page; ids and names
  // could clash with the page's elements or shadow document properties.
  FORBID_ATTR: ['style', 'class', 'id', 'name'],
}

const escapes: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }
const escaped = (text: string) => text.replace(/[&<>"']/g, (c) => escapes[c]!)

/** Safe markup for `content`; synchronous, so a view never shows unrendered text. */
export function renderMarkdown(content: string): string {
  const purify = sanitiser()
  // The sanitiser hands back its input unchanged where it cannot work; show the text instead.
  if (!purify.isSupported) return `<pre>${escaped(content)}</pre>`
  return purify.sanitize(markdown.parse(content, { async: false }), sanitiseOptions)
}
