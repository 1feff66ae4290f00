// Whether the page is hidden (a background tab, a minimised window), and a way to hear when that
// changes. Timer work nobody can see waits for the page to be shown again. One visibility ref
// (VueUse's) serves the whole page, whatever component or timer follows it.
import { useDocumentVisibility } from '@vueuse/core'
import { effectScope, watch, type Ref } from 'vue'

let visibility: Ref<DocumentVisibilityState> | undefined

/** Created on first use and kept for the page's life. */
function pageVisibility(): Ref<DocumentVisibilityState> {
  visibility ??= effectScope(true).run(() => useDocumentVisibility())!
  return visibility
}

export function pageHidden(): boolean {
  return pageVisibility().value === 'hidden'
}

/** Calls `listener` on every change of the page's visibility, at once; returns the way to stop. */
export function onPageVisibilityChange(listener: (hidden: boolean) => void): () => void {
  return watch(pageVisibility(), (state) => listener(state === 'hidden'), { flush: 'sync' })
}

/**
 * Runs `shown` now when the page is shown and again each time it is shown, `hidden` each time it
 * is hidden; returns the way to stop following.
 */
export function whileShown(shown: () => void, hidden: () => void): () => void {
  const unfollow = onPageVisibilityChange((isHidden) => (isHidden ? hidden() : shown()))
  if (!pageHidden()) shown()
  return unfollow
}

/** Mirrors the visibility on the root element, so the stylesheet can hold CSS animations still. */
export function markHiddenPage(root: HTMLElement = document.documentElement): void {
  const mark = (hidden: boolean) => root.toggleAttribute('data-page-hidden', hidden)
  mark(pageHidden())
  onPageVisibilityChange(mark)
}
