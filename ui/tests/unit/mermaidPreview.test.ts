// @vitest-environment jsdom
// happy-dom cannot run the sanitiser every drawing passes through.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import MermaidPreview from '../../src/preview/MermaidPreview.vue'
import { useDiagramLoader } from '../../src/preview/diagramLibrary'

// A fake library whose renders finish when the test says so, in any order.
function fakeLibrary() {
  const pending = new Map<string, { done: (svg: string) => void; fail: (e: Error) => void }>()
  const lib = {
    initialize: vi.fn(),
    render: vi.fn(
      (id: string, text: string, _container?: Element) =>
        new Promise<{ svg: string }>((resolve, reject) => {
          expect(id).toMatch(/^mmd-[0-9a-z]+$/)
          pending.set(text, { done: (svg) => resolve({ svg }), fail: reject })
        }),
    ),
  }
  return { lib, pending }
}

describe('MermaidPreview', () => {
  afterEach(() => useDiagramLoader(null))

  it('leaves a blank diagram empty without loading the library', async () => {
    const load = vi.fn()
    useDiagramLoader(load)
    const w = mount(MermaidPreview, { props: { content: '\n   \n' } })
    await flushPromises()
    expect(load).not.toHaveBeenCalled()
    expect(w.find('[data-testid="mermaid-canvas"]').html()).not.toContain('<svg')
    expect(w.find('[data-testid="mermaid-error"]').exists()).toBe(false)
  })

  it('says "Drawing…" while the library loads, until the drawing is there', async () => {
    const { lib, pending } = fakeLibrary()
    let loaded!: () => void
    useDiagramLoader(() => new Promise((done) => (loaded = () => done(lib))))
    const w = mount(MermaidPreview, { props: { content: 'graph TD\n  A --> B' } })
    await flushPromises()
    expect(w.find('[data-testid="mermaid-drawing"]').text()).toBe('Drawing…')
    loaded()
    await flushPromises()
    pending.get('graph TD\n  A --> B')!.done('<svg><g></g></svg>')
    await flushPromises()
    expect(w.find('[data-testid="mermaid-drawing"]').exists()).toBe(false)
    expect(w.find('[data-testid="mermaid-canvas"]').html()).toContain('<svg')
  })

  it('loads once and keeps only the latest content, whichever render ends last', async () => {
    const { lib, pending } = fakeLibrary()
    const load = vi.fn(async () => lib)
    useDiagramLoader(load)
    const w = mount(MermaidPreview, { props: { content: 'graph A' } })
    await flushPromises()
    await w.setProps({ content: 'graph B' })
    await flushPromises()
    pending.get('graph B')?.done('<svg id="b"></svg>')
    await flushPromises()
    pending.get('graph A')?.done('<svg id="a"></svg>')
    await flushPromises()
    expect(w.find('svg').attributes('id')).toBe('b')
    expect(load).toHaveBeenCalledTimes(1)
    expect(lib.initialize).toHaveBeenCalledTimes(1)
    // The library draws no error graphic of its own, and lays out inside the preview.
    expect(lib.initialize.mock.calls[0]?.[0]).toMatchObject({ suppressErrorRendering: true, securityLevel: 'strict' })
    expect(w.element.contains(lib.render.mock.calls[0]?.[2] as unknown as Node)).toBe(true)

    // A late failure of an older content does not replace the newer drawing either.
    await w.setProps({ content: 'graph C' })
    await flushPromises()
    await w.setProps({ content: 'graph D' })
    await flushPromises()
    pending.get('graph D')?.done('<svg id="d"></svg>')
    pending.get('graph C')?.fail(new Error('parse error on C'))
    await flushPromises()
    expect(w.find('svg').attributes('id')).toBe('d')
    expect(w.find('[data-testid="mermaid-error"]').exists()).toBe(false)
  })

  it('shows the failure message and an empty canvas', async () => {
    const { lib, pending } = fakeLibrary()
    useDiagramLoader(async () => lib)
    const w = mount(MermaidPreview, { props: { content: 'graph X' } })
    await flushPromises()
    pending.get('graph X')?.fail(new Error('Parse error on line 1'))
    await flushPromises()
    expect(w.find('[data-testid="mermaid-error"]').text()).toBe('Parse error on line 1')
    expect(w.find('svg').exists()).toBe(false)
  })
})
