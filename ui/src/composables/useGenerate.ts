// Turns an idea into a generated plan through the store's generation mutation.
import { computed } from 'vue'
import { errorMessage } from '../api/errors'
import type { GenerateResult } from '../api/records'
import { mutationKeys } from '../stores/keys'
import { useRuntimeStore } from '../stores/runtime'

export function useGenerate() {
  const store = useRuntimeStore()
  const state = computed(() => store.mutationState(mutationKeys.generate(store.projectScope)))
  const generating = computed(() => state.value.phase === 'pending')
  const error = computed(() => (state.value.phase === 'error' ? errorMessage(state.value.error) : ''))
  const last = computed<GenerateResult | null>(() => {
    const s = state.value
    if (s.phase === 'success') return s.result
    if (s.phase === 'pending' || s.phase === 'error') return s.previousResult ?? null
    return null
  })
  const generate = async (idea: string): Promise<GenerateResult | null> => {
    if (!idea.trim() || generating.value) return null
    return (await store.generateBlueprint(idea)) ?? null
  }
  return { generating, error, last, generate }
}
