// @vitest-environment node
// The desktop's waiting page, run as the window runs it: its own script reads the fragment.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { type HTMLElement, Window } from 'happy-dom'
import { describe, expect, it } from 'vitest'

const page = readFileSync(fileURLToPath(new URL('../../public/waiting.html', import.meta.url)), 'utf8')

const open = (fragment: string) => {
  const window = new Window({
    url: `corvane://localhost/waiting.html#${fragment}`,
    settings: { enableJavaScriptEvaluation: true },
  })
  window.document.write(page)
  return window.document
}

describe('waiting page', () => {
  // Only a runtime that ran has messages on the desktop's standard error.
  it.each([
    ['state=starting', false],
    ['state=ended&detail=exit%20status%201', true],
    ['state=timed-out', true],
    ['state=address-taken&detail=pid%2042%20(python3)', true], // ours ran, then was held
    ['state=address-taken&detail=pid%2042%20(python3)&runtime=none', false], // taken before a start
    ['state=not-started&detail=No%20such%20file&runtime=none', false],
  ])('%s: the note on standard error shown %s', (fragment, shown) => {
    const document = open(fragment)
    expect((document.getElementById('stderr-note') as HTMLElement).hidden).toBe(!shown)
  })

  it('keeps the holder and the folder when no runtime was started', () => {
    const document = open('state=address-taken&folder=/p/bad%5Cxff&detail=pid%2042%20(python3)&runtime=none')
    expect((document.getElementById('page') as HTMLElement).dataset.state).toBe('address-taken')
    expect(document.getElementById('detail')?.textContent).toBe('pid 42 (python3)')
    expect(document.getElementById('folder')?.textContent).toBe('/p/bad\\xff')
  })
})
