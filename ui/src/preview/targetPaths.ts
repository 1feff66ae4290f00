// Addresses of target files. Paths come from agent-written folders, so a "." or ".."
// segment (also percent-encoded) is refused before any address is built from it.

export const runnableExtensions: ReadonlySet<string> = new Set(['.js', '.mjs', '.ts', '.py', '.sh'])

/** The extension is taken over the whole path, so a dot only in a folder name gives no match. */
export function isRunnableTarget(path: string): boolean {
  const dot = path.lastIndexOf('.')
  return dot >= 0 && runnableExtensions.has(path.slice(dot).toLowerCase())
}

function decodedSegment(segment: string): string {
  try {
    return decodeURIComponent(segment)
  } catch {
    return segment
  }
}

/** True when some segment of the path is, or decodes to, "." or "..". */
export function hasDotSegment(path: string): boolean {
  return path.split(/[/\\]/).some((s) => {
    const d = decodedSegment(s)
    return s === '.' || s === '..' || d === '.' || d === '..'
  })
}

/** The raw-file address of a target path, or null when the path is refused. */
export function serveUrl(path: string): string | null {
  if (hasDotSegment(path)) return null
  return '/target/serve/' + path.split('/').map(encodeURIComponent).join('/')
}

/** The runtime's file endpoint for a path, or null when the path is refused. */
export function fileUrl(path: string): string | null {
  if (hasDotSegment(path)) return null
  return '/target/file?path=' + encodeURIComponent(path)
}
