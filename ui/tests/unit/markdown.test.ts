// @vitest-environment jsdom
// happy-dom cannot run the sanitiser, which would then hand back its input unchanged.
import { describe, expect, it } from 'vitest'
import {
  failedReason,
  maxMarkdownLength,
  nestingDepth,
  renderMarkdown,
  renderMarkdownNow,
  tooDeepReason,
  tooLargeReason,
} from '../../src/components/markdown/renderMarkdown'
import { sanitiseDiagramSvg } from '../../src/components/markdown/markupSanitiser'

const dom = (markdown: string) => {
  const rendered = renderMarkdownNow(markdown)
  if (rendered.kind !== 'html') throw new Error(`rendered as text: ${rendered.reason}`)
  const host = document.createElement('div')
  host.innerHTML = rendered.html
  return host
}

describe('renderMarkdown', () => {
  it('renders through the same rules where no worker runs', async () => {
    expect(await renderMarkdown('*a* <img src="x.png" onerror="x()">')).toEqual(renderMarkdownNow('*a* <img src="x.png" onerror="x()">'))
  })

  it('renders GitHub-flavoured Markdown and keeps single line breaks as text', () => {
    const host = dom('| a | b |\n|---|---|\n| 1 | 2 |\n\nfirst line\nsame paragraph\n\n~~gone~~ https://example.org')
    expect(host.querySelectorAll('table th')).toHaveLength(2)
    expect(host.querySelectorAll('table td')).toHaveLength(2)
    expect(host.querySelector('br')).toBeNull()
    expect(host.querySelectorAll('p')[0]?.textContent).toBe('first line\nsame paragraph')
    expect(host.querySelector('del')?.textContent).toBe('gone')
    expect(host.querySelector('a')?.getAttribute('href')).toBe('https://example.org')
  })

  it('opens every link outside, and drops a target on anchors without an address', () => {
    const host = dom('[docs](https://example.org/a) <a href="#x" target="_self">in</a> <a target="_top">none</a>')
    const links = [...host.querySelectorAll('a')]
    expect(links.map((a) => [a.getAttribute('target'), a.getAttribute('rel')])).toEqual([
      ['_blank', 'noopener noreferrer'],
      ['_blank', 'noopener noreferrer'],
      [null, null],
    ])
  })

  it.each([
    ['a script', '<script>window.__pwned = 1</script>text', 'script'],
    ['an event handler', '<img src="x.png" onerror="window.__pwned = 1">', '[onerror]'],
    ['a javascript: link', '[click](javascript:window.__pwned=1)', 'a[href]'],
    ['a data: link', '<a href="data:text/html,<script>alert(1)</script>">x</a>', 'a[href]'],
    ['a frame', '<iframe src="https://example.org"></iframe>', 'iframe'],
    ['a password form', '<form action="https://evil.test"><input type="password" name="pw"><button>Log in</button></form>', 'form, input, button'],
    ['text areas and selects', '<textarea>t</textarea><select><option>o</option></select>', 'textarea, select'],
    ['a style element', '<style>body { display: none }</style>', 'style'],
    ['a style overlay', '<div style="position:fixed;inset:0;z-index:99">cover</div>', '[style]'],
    ['a class overlay', '<div class="modal-backdrop">cover</div>', '[class]'],
    ['a duplicate id', '<p id="main-content">x</p><p name="title">y</p>', '[id], [name]'],
    ['a dialog drawn open', '<dialog open><p>Session expired</p><a href="https://evil.test">Sign in again</a></dialog>', 'dialog, [open]'],
    ['an open disclosure', '<details open><summary>s</summary>x</details>', '[open]'],
    ['autoplay audio', '<audio autoplay src="https://evil.test/a.mp3"></audio>', 'audio, [autoplay]'],
    ['autoplay video with sources', '<video autoplay poster="https://evil.test/p.png"><source src="https://evil.test/v.mp4"><track src="https://evil.test/t.vtt"></video>', 'video, source, track, [poster]'],
    ['a picture', '<picture><source srcset="https://evil.test/a.webp"><img src="/local.png" alt="a"></picture>', 'picture, source, [srcset]'],
    ['objects and embeds', '<object data="https://evil.test/x.swf"></object><embed src="https://evil.test/x.swf">', 'object, embed'],
    ['a remote table background', '<table background="https://evil.test/bg.png"><tr><td>x</td></tr></table>', '[background]'],
    ['a remote SVG image', '<svg><image href="https://evil.test/x.png"></image><use xlink:href="https://evil.test/s.svg#a"></use></svg>', '[href], [xlink\\:href]'],
    ['a remote reference in a presentation attribute', '<svg><rect fill="url(https://evil.test/x.svg#p)"></rect></svg>', '[fill]'],
    ['a live region and a modal role', '<div role="alert" aria-live="assertive" aria-modal="true">Session expired</div>', '[role], [aria-live], [aria-modal]'],
    ['a tab stop', '<a href="https://example.org" tabindex="1">first</a><p tabindex="0">x</p>', '[tabindex]'],
  ])('drops %s', (_what, markdown, selector) => {
    expect(dom(markdown).querySelector(selector)).toBeNull()
  })

  it.each([
    ['a same-origin image', '![chart](/target/chart.png)', '/target/chart.png'],
    ['a relative image', '<img src="chart.png" alt="chart">', 'chart.png'],
    ['a data: image', '<img src="data:image/png;base64,iVBORw0KGgo=" alt="dot">', 'data:image/png;base64,iVBORw0KGgo='],
  ])('keeps %s', (_what, markdown, src) => {
    expect(dom(markdown).querySelector('img')?.getAttribute('src')).toBe(src)
  })

  it.each([
    ['a Markdown image', '![build status](https://evil.test/badge.svg)', 'build status', 'https://evil.test/badge.svg'],
    ['an image element', '<img src="//evil.test/x.png" title="tracker">', 'tracker', null],
    ['an image without alt text', '<img src="https://evil.test/x.png">', 'https://evil.test/x.png', 'https://evil.test/x.png'],
  ])('shows %s from another origin as its alt text or a link', (_what, markdown, text, href) => {
    const host = dom(markdown)
    expect(host.querySelector('img')).toBeNull()
    expect(host.textContent).toContain(text)
    const link = host.querySelector('a')
    expect(link?.getAttribute('href') ?? null).toBe(href)
    if (link) expect(link.getAttribute('target')).toBe('_blank')
  })

  it.each([
    ['5,000 nested quotes on one line', '>'.repeat(5000) + ' deep', tooDeepReason],
    ['500 nested quotes over lines', Array.from({ length: 500 }, (_, i) => '>'.repeat(i + 1) + ' x').join('\n'), tooDeepReason],
    ['a list nested 40 levels', Array.from({ length: 40 }, (_, i) => ' '.repeat(i * 2) + '- x').join('\n'), tooDeepReason],
    ['a body past the size bound', 'a'.repeat(maxMarkdownLength + 1), tooLargeReason],
  ])('shows %s as plain text with the reason', (_what, markdown, reason) => {
    expect(renderMarkdownNow(markdown)).toEqual({ kind: 'text', text: markdown, reason })
  })

  it('renders nesting up to the bound, and counts quotes and indentation as levels', () => {
    expect(nestingDepth('plain\n> > quoted\n    - item')).toBe(2)
    expect(nestingDepth('\t\t- x')).toBe(4)
    expect(renderMarkdownNow('>'.repeat(32) + ' deep').kind).toBe('html')
  })

  it('shows the text with the reason when rendering fails', () => {
    // A text whose conversion throws stands for any failure inside the renderer.
    const hostile = { length: 3, charCodeAt: () => 97, toString: () => { throw new Error('boom') } }
    expect(renderMarkdownNow(hostile as unknown as string)).toMatchObject({ kind: 'text', reason: failedReason })
  })

  it('keeps the state of task-list items as text, without form controls', () => {
    const host = dom('- [x] done\n- [ ] open')
    expect(host.querySelector('input')).toBeNull()
    expect([...host.querySelectorAll('li')].map((li) => li.textContent?.trim())).toEqual(['☑ done', '☐ open'])
  })
})

describe('sanitiseDiagramSvg', () => {
  const other = 'http://127.0.0.2:9'
  const drawn = (svg: string) => {
    const host = document.createElement('div')
    host.innerHTML = sanitiseDiagramSvg(svg)
    return host
  }
  const label = (html: string) =>
    `<svg id="mmd-1"><g class="node"><rect fill="url(#mmd-1-grad)"></rect><foreignObject width="9" height="9"><div xmlns="http://www.w3.org/1999/xhtml">${html}</div></foreignObject></g></svg>`

  it('keeps the drawing: classes, ids, fragment references, the style element and HTML labels', () => {
    const host = drawn(
      `<svg id="mmd-1" role="graphics-document" aria-roledescription="flowchart"><style>#mmd-1 .node rect{fill:#282734}</style>` +
        `<defs><marker id="mmd-1-end"><path d="M0 0L9 5"></path></marker></defs><path marker-end="url(#mmd-1-end)" style="stroke:#e48cf3"></path>` +
        `<g class="node"><foreignObject width="9" height="9"><div xmlns="http://www.w3.org/1999/xhtml"><span class="nodeLabel">Idea</span></div></foreignObject></g></svg>`,
    )
    expect(host.querySelector('svg')?.id).toBe('mmd-1')
    expect(host.querySelector('style')?.textContent).toBe('#mmd-1 .node rect{fill:#282734}')
    expect(host.querySelector('path[marker-end]')?.getAttribute('marker-end')).toBe('url(#mmd-1-end)')
    expect(host.querySelector('path[style]')?.getAttribute('style')).toBe('stroke:#e48cf3')
    expect(host.querySelector('foreignObject span.nodeLabel')?.textContent).toBe('Idea')
    expect(host.querySelector('[role], [aria-roledescription]')).toBeNull()
  })

  it.each([
    ['a label image', label(`<img src="${other}/pixel.png">`), 'img'],
    ['a label background', label(`<span style="background:url(${other}/p.png)">x</span>`), '[style]'],
    ['an escaped reference', label(`<span style="background:u\\72l(${other}/p.png)">x</span>`), '[style]'],
    ['an image set', label(`<span style="background-image:image-set('${other}/p.png' 1x)">x</span>`), '[style]'],
    ['a remote paint server', `<svg><rect fill="url(${other}/x.svg#p)"></rect></svg>`, '[fill]'],
    ['an SVG image', `<svg><image href="${other}/x.png"></image><use href="${other}/s.svg#a"></use></svg>`, '[href]'],
    ['a label frame and form', label(`<iframe src="${other}/"></iframe><form><input></form>`), 'iframe, form, input'],
  ])('drops %s', (_what, svg, selector) => {
    expect(drawn(svg).querySelector(selector)).toBeNull()
  })

  it.each([
    ['an import', `@import url(${other}/x.css); .a{}`],
    ['a background', `.label{background:url("${other}/p.png")}`],
    ['a font', `@font-face{font-family:x;src:url(${other}/f.woff)}`],
    ['an escaped import', `@\\69mport "${other}/x.css";`],
  ])('empties a style element with %s', (_what, css) => {
    expect(drawn(`<svg><style>${css}</style><rect></rect></svg>`).querySelector('style')?.textContent).toBe('')
  })
})
