// @vitest-environment jsdom
// happy-dom cannot run the sanitiser, which would then hand back its input unchanged.
import { describe, expect, it } from 'vitest'
import { renderMarkdown } from '../../src/components/markdown/renderMarkdown'

const dom = (markdown: string) => {
  const host = document.createElement('div')
  host.innerHTML = renderMarkdown(markdown)
  return host
}

describe('renderMarkdown', () => {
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
  ])('drops %s', (_what, markdown, selector) => {
    expect(dom(markdown).querySelector(selector)).toBeNull()
  })

  it('keeps the state of task-list items as text, without form controls', () => {
    const host = dom('- [x] done\n- [ ] open')
    expect(host.querySelector('input')).toBeNull()
    expect([...host.querySelectorAll('li')].map((li) => li.textContent?.trim())).toEqual(['☑ done', '☐ open'])
  })
})
