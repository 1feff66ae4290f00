// The page's one screen-reader announcer. The message is emptied first and filled in a
// microtask, so the live region changes on every announcement.
import { readonly, ref } from 'vue'

const message = ref('')
let lastAnnounced = ''
let counter = 0

function announce(text: string) {
  if (!text || text === lastAnnounced) return
  lastAnnounced = text
  message.value = ''
  const mine = ++counter
  queueMicrotask(() => {
    if (counter === mine) message.value = text
  })
}

function resetAnnouncements() {
  lastAnnounced = ''
  counter += 1
  message.value = ''
}

export function useAnnouncer() {
  return { message: readonly(message), announce, resetAnnouncements }
}
