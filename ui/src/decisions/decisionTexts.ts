// The room's cache of expanded decision texts: filled once per id from the read's settled state,
// never overwritten, and a read already in flight for an id is not started twice.
import { reactive } from 'vue'
import { errorMessage } from '../api/errors'
import type { ResourceState } from '../stores/resourceState'

interface DecisionReader {
  loadDecision: (id: string) => Promise<unknown>
  decisionResource: (id: string) => ResourceState<{ body: string }>
}

export function createDecisionTexts(reader: DecisionReader) {
  const texts = reactive(new Map<string, string>())
  const inFlight = new Set<string>()

  async function ensure(id: string): Promise<void> {
    if (texts.has(id) || inFlight.has(id)) return
    inFlight.add(id)
    try {
      await reader.loadDecision(id)
    } finally {
      inFlight.delete(id)
    }
    if (texts.has(id)) return
    const state = reader.decisionResource(id)
    if (state.phase === 'success') texts.set(id, state.current.value.body)
    else if (state.phase === 'error') texts.set(id, `(could not load ${id}: ${errorMessage(state.error)})`)
    // An unsettled read caches nothing: the next expansion asks again.
  }

  return { texts, ensure }
}
