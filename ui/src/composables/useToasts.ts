// One page-wide list of toasts; the same kind and text is never shown twice at once.
import { ref } from 'vue'

export type ToastKind = 'info' | 'warn' | 'error'
export interface Toast {
  id: number
  kind: ToastKind
  text: string
  live: boolean
}

const toasts = ref<Toast[]>([])
let nextToastId = 1

function dismiss(id: number) {
  if (toasts.value.some((t) => t.id === id)) toasts.value = toasts.value.filter((t) => t.id !== id)
}

function add(kind: ToastKind, text: string, ms: number, live: boolean) {
  if (toasts.value.some((t) => t.kind === kind && t.text === text)) return
  const id = nextToastId++
  toasts.value = [...toasts.value, { id, kind, text, live }]
  if (ms > 0) setTimeout(() => dismiss(id), ms)
}

export function useToasts() {
  return {
    toasts,
    notify: (kind: ToastKind, text: string, ms = 4000) => add(kind, text, ms, true),
    notifyVisual: (kind: ToastKind, text: string, ms = 4000) => add(kind, text, ms, false),
    dismiss,
  }
}
