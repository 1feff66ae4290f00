// The one mutation that pause and shutdown share: whether it is pending, and its error in words.
import { computed } from 'vue'
import { errorMessage } from '../api/errors'
import { mutationKeys } from '../stores/keys'
import { useRuntimeStore } from '../stores/runtime'

export function useOrchestratorControl() {
  const store = useRuntimeStore()
  const state = computed(() => store.mutationState(mutationKeys.orchestratorControl(store.projectScope)))
  const pending = computed(() => state.value.phase === 'pending')
  const error = computed(() => (state.value.phase === 'error' ? errorMessage(state.value.error) : ''))
  return { pending, error }
}
