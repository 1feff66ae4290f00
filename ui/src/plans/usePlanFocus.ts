// Which plan the interface is about: the pinned one, else the one the crew is working on.
import { computed } from 'vue'
import type { PlanSummary } from '../api/records'
import { planCrumb, planNumber } from './planHelpers'
import { confirmedValue, showsCurrentValue } from '../stores/resourceState'
import { useRuntimeStore } from '../stores/runtime'

export function autoFocusPlan(plans: readonly PlanSummary[]): PlanSummary | null {
  if (plans.length === 0) return null
  const inFlight = plans.find((p) => p.status === 'in-flight')
  if (inFlight) return inFlight
  const halted = plans.find((p) => p.status === 'halted')
  if (halted) return halted
  let best = plans[0]!
  for (const plan of plans) if (planNumber(plan.plan_id) > planNumber(best.plan_id)) best = plan
  return best
}

export function usePlanFocus() {
  const store = useRuntimeStore()

  const pinned = computed<string | null>({
    get: () => store.focusPlanId,
    set: (id) => {
      store.focusPlanId = id
    },
  })
  const autoFocusId = computed(() => autoFocusPlan(store.plans)?.plan_id ?? null)
  const focusId = computed(() => pinned.value ?? autoFocusId.value)
  const focusSummary = computed(() => store.plans.find((p) => p.plan_id === focusId.value) ?? null)
  const contextualSummary = computed<PlanSummary | null>(() => {
    const confirmed = confirmedValue(store.plansResource)?.value ?? store.lastConfirmedPlans
    const engaged = confirmed.filter((p) => p.status === 'in-flight' || p.status === 'halted')
    return (
      engaged.find((p) => p.plan_id === pinned.value) ??
      engaged.find((p) => p.status === 'in-flight') ??
      engaged.find((p) => p.status === 'halted') ??
      null
    )
  })
  const hasCurrentEngagement = computed(() => contextualSummary.value !== null)
  // Qualified only when the engagement shown may be out of date: the plans read failed, or
  // a re-read follows a failure. A routine re-read of a current list is not.
  const contextQualified = computed(() => hasCurrentEngagement.value && !showsCurrentValue(store.plansResource))
  const crumb = computed(() => planCrumb(contextualSummary.value))

  return { pinned, autoFocusId, focusId, focusSummary, contextualSummary, hasCurrentEngagement, contextQualified, crumb }
}
