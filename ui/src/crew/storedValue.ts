// A value kept in the page origin's local storage. Every use of one key in the page shares one
// ref, so a write is seen everywhere at once; other windows' writes arrive as storage events.
// A write reaches storage synchronously, so a navigation started in the same step already finds
// it (the onboarding guard reads storage directly).
import { effectScope, ref, watch, type Ref } from 'vue'

export interface StorageCodec<T> {
  read(text: string): T
  write(value: T): string
}

export const textCodec: StorageCodec<string> = { read: (t) => t, write: (v) => v }
export const flagCodec: StorageCodec<boolean> = { read: (t) => t === 'true', write: (v) => (v ? 'true' : 'false') }

interface Entry {
  value: Ref<unknown>
  sync: () => void
}

const entries = new Map<string, Entry>()
const scope = effectScope(true)
let listening = false

function area(): Storage | null {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

function readText(key: string): string | null {
  try {
    return area()?.getItem(key) ?? null
  } catch {
    return null
  }
}

function writeText(key: string, text: string) {
  try {
    const storage = area()
    if (storage && storage.getItem(key) !== text) storage.setItem(key, text)
  } catch {
    // Storage full or refused: the value still lives in the page until it is reloaded.
  }
}

function onStorage(event: StorageEvent) {
  if (event.storageArea && event.storageArea !== area()) return
  if (event.key === null) for (const entry of entries.values()) entry.sync()
  else entries.get(event.key)?.sync()
}

function createEntry<T>(key: string, fallback: T, codec: StorageCodec<T>): Entry {
  const value = ref(fallback) as Ref<T>
  let syncing = false
  // Re-reads storage; an absent key gets the default's stored form at once, and text that does
  // not decode stays as it is until the value is set.
  const sync = () => {
    const text = readText(key)
    syncing = true
    try {
      if (text === null) {
        value.value = fallback
        writeText(key, codec.write(fallback))
      } else if (codec.write(value.value) !== text) {
        value.value = codec.read(text)
      }
    } finally {
      syncing = false
    }
  }
  scope.run(() =>
    watch(
      value,
      (v) => {
        if (!syncing) writeText(key, codec.write(v))
      },
      { flush: 'sync' },
    ),
  )
  return { value: value as Ref<unknown>, sync }
}

export function storedValue<T>(key: string, fallback: T, codec: StorageCodec<T>): Ref<T> {
  if (!listening && typeof window !== 'undefined') {
    window.addEventListener('storage', onStorage)
    listening = true
  }
  let entry = entries.get(key)
  if (!entry) {
    entry = createEntry(key, fallback, codec)
    entries.set(key, entry)
  }
  entry.sync()
  return entry.value as Ref<T>
}
