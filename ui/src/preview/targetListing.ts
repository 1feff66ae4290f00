// Derived facts about the target listing: sizes, recent changes, the app entry and the viewer.
import type { TargetFileEntry } from '../api/records'

export type ViewerKind = 'html' | 'markdown' | 'mermaid' | 'text' | 'empty'

/** Decided by the path's ending, case-sensitively, first match wins. */
export function viewerKind(path: string | null): ViewerKind {
  if (path === null || path === '') return 'empty'
  if (path.endsWith('.html') || path.endsWith('.htm')) return 'html'
  if (path.endsWith('.md') || path.endsWith('.markdown')) return 'markdown'
  if (path.endsWith('.mmd') || path.endsWith('.mermaid')) return 'mermaid'
  return 'text'
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`
}

const hourMs = 3_600_000

/** Changed in the last hour; a time in the future counts as recent too. */
export function isRecent(mtime: string, nowMs: number): boolean {
  const at = Date.parse(mtime)
  return Number.isFinite(at) && nowMs - at < hourMs
}

/** The page "run the app" opens: index.html at the root, else a nested index.html, else any page. */
export function appEntry(files: readonly TargetFileEntry[]): string | null {
  const paths = files.map((f) => f.path)
  return (
    paths.find((p) => p === 'index.html') ??
    paths.find((p) => p.endsWith('/index.html')) ??
    paths.find((p) => p.endsWith('.html')) ??
    null
  )
}

/** The file selected for the user when they have selected nothing; only ".html" pages are preferred. */
export function automaticSelection(files: readonly TargetFileEntry[], selected: string | null): string | null {
  if (selected !== null) return null
  return (files.find((f) => f.path.endsWith('.html')) ?? files[0])?.path ?? null
}
