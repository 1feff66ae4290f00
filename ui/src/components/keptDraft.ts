// Text being typed into a field that a screen change may remove (the dock goes when the last
// plan finishes; the launcher turns into the engagement home when a plan is picked): the text
// lives here, in memory beside the page's store, so the field shows it again when it returns.
import { getActivePinia, type Pinia } from 'pinia'
import { ref, type Ref } from 'vue'

const draftsByStore = new WeakMap<Pinia, Map<string, Ref<string>>>()
const withoutStore = new Map<string, Ref<string>>()

function drafts(): Map<string, Ref<string>> {
  const pinia = getActivePinia()
  if (!pinia) return withoutStore
  let own = draftsByStore.get(pinia)
  if (!own) {
    own = new Map()
    draftsByStore.set(pinia, own)
  }
  return own
}

/** The draft of one field, created with `initial` the first time it is asked for. */
export function keptDraft(field: string, initial: () => string = () => ''): Ref<string> {
  const kept = drafts()
  let draft = kept.get(field)
  if (!draft) {
    draft = ref(initial())
    kept.set(field, draft)
  }
  return draft
}
