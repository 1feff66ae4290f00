// Selections and drafts that several views share. Plain state: nothing here talks to the runtime.
import { ref } from 'vue'

export function createViewState() {
  const focusPlanId = ref<string | null>(null)
  const currentPlanId = ref<string | null>(null)
  const selectedDecisionId = ref<string | null>(null)
  const decisionDialogOpen = ref(false)
  const decisionDialogTitle = ref('')
  const decisionDialogError = ref('')
  const selectedTargetPath = ref<string | null>(null)
  const lastTargetRunPath = ref<string | null>(null)
  const generationDraft = ref('')
  const resumeDrafts = ref<Record<string, string>>({})
  const preferredName = ref('')
  const preferredNameResolved = ref(false)

  const setResumeDraft = (planId: string, text: string) => {
    resumeDrafts.value = { ...resumeDrafts.value, [planId]: text }
  }
  /** Keeps a draft the user already has; records the text only for a plan without one. */
  const keepResumeDraft = (planId: string, text: string) => {
    if (!Object.hasOwn(resumeDrafts.value, planId)) setResumeDraft(planId, text)
  }
  const setPreferredName = (name: string) => {
    preferredName.value = name.trim()
    preferredNameResolved.value = true
  }
  const editPreferredName = () => {
    preferredNameResolved.value = false
  }

  const reset = () => {
    focusPlanId.value = null
    currentPlanId.value = null
    selectedDecisionId.value = null
    selectedTargetPath.value = null
    lastTargetRunPath.value = null
    decisionDialogOpen.value = false
    preferredNameResolved.value = false
    decisionDialogTitle.value = ''
    decisionDialogError.value = ''
    generationDraft.value = ''
    preferredName.value = ''
    resumeDrafts.value = {}
  }

  return {
    state: {
      focusPlanId,
      currentPlanId,
      selectedDecisionId,
      decisionDialogOpen,
      decisionDialogTitle,
      decisionDialogError,
      selectedTargetPath,
      lastTargetRunPath,
      generationDraft,
      resumeDrafts,
      preferredName,
      preferredNameResolved,
    },
    setResumeDraft,
    keepResumeDraft,
    setPreferredName,
    editPreferredName,
    reset,
  }
}

export type ViewState = ReturnType<typeof createViewState>
