// Whether a sideways-scrolling row has more to either side, so it can show that it scrolls.
import { useEventListener, useMutationObserver, useResizeObserver } from '@vueuse/core'
import { ref, type Ref } from 'vue'

export function useScrollEdges(element: Ref<HTMLElement | null>) {
  const moreBefore = ref(false)
  const moreAfter = ref(false)
  const measure = () => {
    const el = element.value
    if (!el) return
    // A pixel of slack: fractional widths leave a sub-pixel remainder at the end.
    moreBefore.value = el.scrollLeft > 1
    moreAfter.value = el.scrollLeft + el.clientWidth < el.scrollWidth - 1
  }
  useEventListener(element, 'scroll', measure, { passive: true })
  useResizeObserver(element, measure)
  useMutationObserver(element, measure, { childList: true, subtree: true })
  return { moreBefore, moreAfter, measure }
}
