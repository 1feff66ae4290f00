// Keeps the keyboard inside the top-most open modal; the shell behind it is inert and unscrollable.
import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'

const openModals = new Set<symbol>()
const modalStack: symbol[] = []
let savedOverflow = ''

const focusableSelector = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

function focusables(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(focusableSelector)).filter(
    (el) => !el.hasAttribute('hidden'),
  )
}

function setShellInert(inert: boolean) {
  const shell = document.querySelector<HTMLElement>('.app-shell')
  if (shell) shell.inert = inert
}

export function useModalFocusTrap(
  open: Ref<boolean>,
  panel: Ref<HTMLElement | null | undefined>,
  close: () => void,
  closeOnEscape = true,
) {
  const id = Symbol('modal')
  let returnFocus: HTMLElement | null = null
  let listening = false

  const isTop = () => openModals.has(id) && modalStack[modalStack.length - 1] === id
  const home = () => {
    const el = panel.value
    if (!el) return
    const target = el.querySelector<HTMLElement>('[autofocus], [data-autofocus]') ?? el
    if (target === el && !el.hasAttribute('tabindex')) el.tabIndex = -1
    target.focus({ preventScroll: true })
  }

  const onKey = (event: KeyboardEvent) => {
    if (!isTop()) return
    if (event.key === 'Escape') {
      if (!closeOnEscape) return
      event.preventDefault()
      event.stopPropagation()
      close()
      return
    }
    if (event.key !== 'Tab' || !panel.value) return
    const items = focusables(panel.value)
    if (items.length === 0) {
      event.preventDefault()
      home()
      return
    }
    const first = items[0]!
    const last = items[items.length - 1]!
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault()
      last.focus()
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault()
      first.focus()
    }
  }
  const onFocusIn = (event: FocusEvent) => {
    if (!isTop() || !panel.value) return
    if (event.target instanceof Node && !panel.value.contains(event.target)) home()
  }

  const listen = (on: boolean) => {
    if (on === listening) return
    listening = on
    if (on) {
      window.addEventListener('keydown', onKey)
      document.addEventListener('focusin', onFocusIn)
    } else {
      window.removeEventListener('keydown', onKey)
      document.removeEventListener('focusin', onFocusIn)
    }
  }

  const lock = () => {
    returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null
    if (openModals.size === 0) savedOverflow = document.body.style.overflow
    openModals.add(id)
    modalStack.push(id)
    setShellInert(true)
    document.body.style.overflow = 'hidden'
    void nextTick(() => {
      home()
      if (openModals.has(id)) listen(true)
    })
  }
  const release = () => {
    listen(false)
    openModals.delete(id)
    const at = modalStack.indexOf(id)
    if (at >= 0) modalStack.splice(at, 1)
    setShellInert(openModals.size > 0)
    if (openModals.size === 0) document.body.style.overflow = savedOverflow
  }
  const unlock = () => {
    release()
    const target = returnFocus
    returnFocus = null
    queueMicrotask(() => target?.focus({ preventScroll: true }))
  }

  watch(
    open,
    (isOpen, wasOpen) => {
      if (isOpen && !wasOpen) lock()
      else if (!isOpen && wasOpen) unlock()
    },
    { immediate: true },
  )
  onBeforeUnmount(() => {
    listen(false)
    if (openModals.has(id)) release()
  })
}
