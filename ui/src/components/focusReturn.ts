// Actions that disable or remove the control that has the focus (a button that turns busy, a
// form that is replaced) drop the focus to the page body, where a keyboard user loses their
// place. After such an action the focus goes to the first target still there that can take it.
import { nextTick } from 'vue'

type Target = HTMLElement | null | undefined

function takesFocus(target: Target): target is HTMLElement {
  return !!target && target.isConnected && !(target as HTMLButtonElement).disabled
}

const onBody = () => document.activeElement === null || document.activeElement === document.body

/** Gives the focus to the first usable target when it has fallen to the body. */
export function restoreFocus(targets: Target[]): void {
  if (!onBody()) return
  const target = targets.find(takesFocus)
  if (!target) return
  // Headings and results are not focusable by themselves; -1 keeps them out of the tab order.
  if (target.tabIndex < 0 && !target.hasAttribute('tabindex')) target.tabIndex = -1
  target.focus({ preventScroll: false })
}

/** Runs `action`; when the focus was somewhere and fell to the body, hands it to a target. */
export async function returningFocus<T>(action: () => Promise<T>, targets: () => Target[]): Promise<T> {
  const hadFocus = !onBody()
  try {
    return await action()
  } finally {
    await nextTick()
    if (hadFocus) restoreFocus(targets())
  }
}

/** An element of the page by its test hook (the views' controls all carry one). */
export const byTestId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)
/** The routed view's heading: the place to land when the pressed control has gone. */
export const pageHeading = () => document.querySelector<HTMLElement>('main h1')
