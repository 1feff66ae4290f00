// The launcher's runtime retry: one retry at a time, re-reading the status and the plans
// together. A retry that fails leaves the request standing, so the alert stays until both load.
import { computed, ref, watch, type Ref } from 'vue'
import { shownState } from '../plans/shownPlans'
import { useRuntimeStore } from '../stores/runtime'
import { launchConditions } from './launchConditions'

export function useLaunchRetry(hasCurrentEngagement: Ref<boolean>) {
  const store = useRuntimeStore()
  const retryRequested = ref(false)
  const retryInFlight = ref(false)

  const conditions = computed(() =>
    launchConditions({
      // A routine re-read neither hides the alert nor disables the idea form for its moment.
      statusPhase: shownState(store.statusResource).phase,
      plansPhase: shownState(store.plansResource).phase,
      retryRequested: retryRequested.value,
      retryInFlight: retryInFlight.value,
      hasCurrentEngagement: hasCurrentEngagement.value,
    }),
  )

  watch(
    () => conditions.value.ready,
    (ready) => {
      if (ready) retryRequested.value = false
    },
  )

  async function retry() {
    if (conditions.value.checking || retryInFlight.value) return
    retryRequested.value = true
    retryInFlight.value = true
    // The user asked: these reads replace any still in flight.
    await Promise.allSettled(store.asUserRead(() => [store.refreshStatus(), store.refreshPlans()]))
    retryInFlight.value = false
    if (conditions.value.ready) retryRequested.value = false
  }

  return { conditions, retry }
}
