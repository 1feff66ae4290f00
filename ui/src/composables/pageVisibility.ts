// Whether the page is hidden (a background tab, a minimised window), and a way to hear when that
// changes. Timer work nobody can see waits for the page to be shown again.
export function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden'
}

/** Calls `listener` on every change of the page's visibility; returns the way to stop. */
export function onPageVisibilityChange(listener: (hidden: boolean) => void): () => void {
  if (typeof document === 'undefined') return () => {}
  const handler = () => listener(pageHidden())
  document.addEventListener('visibilitychange', handler)
  return () => document.removeEventListener('visibilitychange', handler)
}

/** Mirrors the visibility on the root element, so the stylesheet can hold CSS animations still. */
export function markHiddenPage(root: HTMLElement = document.documentElement): void {
  const mark = (hidden: boolean) => root.toggleAttribute('data-page-hidden', hidden)
  mark(pageHidden())
  onPageVisibilityChange(mark)
}
