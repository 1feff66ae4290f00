// A stand-in for the reduced-motion media query whose answer a test can change.
import { vi } from 'vitest'

export function fakeReducedMotion(initially: boolean) {
  const listeners = new Set<(event: { matches: boolean }) => void>()
  const query = {
    matches: initially,
    addEventListener: (_: string, fn: (event: { matches: boolean }) => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: (event: { matches: boolean }) => void) => listeners.delete(fn),
  }
  vi.stubGlobal('matchMedia', (q: string) => {
    if (q !== '(prefers-reduced-motion: reduce)') throw new Error(`unexpected query ${q}`)
    return query
  })
  return {
    listeners,
    set(reduce: boolean) {
      query.matches = reduce
      for (const fn of [...listeners]) fn({ matches: reduce })
    },
  }
}
