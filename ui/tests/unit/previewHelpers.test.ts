import { afterEach, describe, expect, it, vi } from 'vitest'
import type { TargetFileEntry, TargetRunResult } from '../../src/api/records'
import { diagramLibrary, diagramRenderId, useDiagramLoader } from '../../src/preview/diagramLibrary'
import { exitText, runPanelContent } from '../../src/preview/runPanel'
import { appEntry, automaticSelection, isRecent, sizeText, viewerKind } from '../../src/preview/targetListing'
import { fileUrl, isRunnableTarget, serveUrl } from '../../src/preview/targetPaths'

const files = (...paths: string[]): TargetFileEntry[] =>
  paths.map((path) => ({ path, size: 1, mtime: '2026-03-10T12:00:00Z', contentType: 'text/plain' }))

describe('viewer kind and runnable over suffixes', () => {
  it.each([
    ['site/index.html', 'html', false],
    ['old.htm', 'html', false],
    ['PAGE.HTML', 'text', false],
    ['README.md', 'markdown', false],
    ['notes.markdown', 'markdown', false],
    ['flow.mmd', 'mermaid', false],
    ['flow.mermaid', 'mermaid', false],
    ['RUN.JS', 'text', true],
    ['tool.mjs', 'text', true],
    ['main.ts', 'text', true],
    ['build.py', 'text', true],
    ['go.sh', 'text', true],
    ['a.b/c', 'text', false],
    ['Makefile', 'text', false],
    ['data.json', 'text', false],
  ] as const)('%s is %s, runnable %s', (path, kind, runnable) => {
    expect(viewerKind(path)).toBe(kind)
    expect(isRunnableTarget(path)).toBe(runnable)
  })

  it('no selection is empty', () => {
    expect(viewerKind(null)).toBe('empty')
    expect(viewerKind('')).toBe('empty')
  })
})

describe('serveUrl', () => {
  it.each([
    ['site/my page.html', '/target/serve/site/my%20page.html'],
    ['a#b.html', '/target/serve/a%23b.html'],
    ['q?x=1.txt', '/target/serve/q%3Fx%3D1.txt'],
    ['100%.txt', '/target/serve/100%25.txt'],
    ['docs/..hidden/a.txt', '/target/serve/docs/..hidden/a.txt'],
  ])('%s -> %s', (path, url) => {
    expect(serveUrl(path)).toBe(url)
  })

  it.each(['..', '../secret', 'a/../../b', './a', 'a/.', '%2e%2e/x', 'a/%2E', 'a\\..\\b'])('refuses %s', (path) => {
    expect(serveUrl(path)).toBeNull()
    expect(fileUrl(path)).toBeNull()
  })
})

describe('fileUrl', () => {
  it.each([
    ['notes/read me.md', '/target/file?path=notes%2Fread%20me.md'],
    ['a&b=c#d.txt', '/target/file?path=a%26b%3Dc%23d.txt'],
  ])('%s -> %s', (path, url) => {
    expect(fileUrl(path)).toBe(url)
  })
})

describe('automatic selection', () => {
  it.each([
    [['notes.txt', 'app.htm'], null, 'notes.txt'],
    [['notes.txt', 'app.html'], null, 'app.html'],
    [['notes.txt', 'app.html'], 'notes.txt', null],
    [[], null, null],
  ] as const)('%j with %s selected picks %s', (paths, selected, picked) => {
    expect(automaticSelection(files(...paths), selected)).toBe(picked)
  })
})

describe('size text', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 104858, '5.1 MB'],
  ])('%d bytes is %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text)
  })
})

describe('recent marker', () => {
  const now = Date.parse('2026-03-10T12:00:00Z')
  const minutesAgo = (m: number) => new Date(now - m * 60_000).toISOString()
  it.each([
    [minutesAgo(59), true],
    [minutesAgo(61), false],
    [minutesAgo(60), false],
    [minutesAgo(-5), true],
    ['not a date', false],
    ['', false],
  ])('%s recent: %s', (mtime, recent) => {
    expect(isRecent(mtime, now)).toBe(recent)
  })
})

describe('app entry', () => {
  it.each([
    [['docs/index.html', 'index.html'], 'index.html'],
    [['a.html', 'site/index.html'], 'site/index.html'],
    [['b.txt', 'a.html', 'c.html'], 'a.html'],
    [['page.htm', 'notes.md'], null],
  ] as const)('%j -> %s', (paths, entry) => {
    expect(appEntry(files(...paths))).toBe(entry)
  })
})

describe('run panel follows the state of the last run path', () => {
  const result = (exitCode: number | null): TargetRunResult => ({
    path: 'a.py', cmd: 'python3', exitCode, signal: null, durationMs: 5, stdout: '', stderr: '', truncated: false,
  })
  const error = { kind: 'network', operation: 'target-run', retryable: true }
  it.each([
    [{ phase: 'idle' }, null, null],
    [{ phase: 'pending', requestId: 1 }, null, null],
    [{ phase: 'pending', requestId: 2, previousResult: result(0) }, result(0), null],
    [{ phase: 'success', result: result(1), completedAt: 1 }, result(1), null],
    [{ phase: 'error', error, previousResult: result(0) }, result(0), error],
    [{ phase: 'error', error }, null, error],
  ] as const)('%j', (state, shownResult, shownError) => {
    expect(runPanelContent(state as never)).toEqual({ result: shownResult, error: shownError })
  })

  it.each([
    [0, 'exit 0', true],
    [2, 'exit 2', false],
    [null, 'exit -', false],
  ])('exit %s is %s, passed %s', (code, text, passed) => {
    expect(exitText(result(code))).toEqual({ text, passed })
  })
})

describe('diagram library', () => {
  afterEach(() => useDiagramLoader(null))

  it('loads and initialises once for every user', async () => {
    const lib = { initialize: vi.fn(), render: vi.fn() }
    const load = vi.fn(async () => lib)
    useDiagramLoader(load)
    const [a, b] = await Promise.all([diagramLibrary(), diagramLibrary()])
    await diagramLibrary()
    expect(a).toBe(lib)
    expect(b).toBe(lib)
    expect(load).toHaveBeenCalledTimes(1)
    expect(lib.initialize).toHaveBeenCalledTimes(1)
    expect(lib.initialize).toHaveBeenCalledWith(
      expect.objectContaining({ startOnLoad: false, theme: 'dark', securityLevel: 'strict' }),
    )
  })

  it('tries a failed load again on the next use', async () => {
    const lib = { initialize: vi.fn(), render: vi.fn() }
    const load = vi.fn().mockRejectedValueOnce(new Error('offline')).mockResolvedValue(lib)
    useDiagramLoader(load)
    await expect(diagramLibrary()).rejects.toThrow('offline')
    await expect(diagramLibrary()).resolves.toBe(lib)
  })

  it.each([0.5, 0, 0.123456789])('render id from %s is a valid selector', (r) => {
    const id = diagramRenderId(() => r)
    expect(id).toMatch(/^mmd-[0-9a-z]+$/)
    expect(() => document.querySelector(`#${id}`)).not.toThrow()
  })
})
