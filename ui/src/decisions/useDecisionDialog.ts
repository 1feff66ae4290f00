// The one decision dialog every view shares: open it on a decision id, or on an artifact path
// that names one; `DecisionModal` (mounted once by the shell) shows it.
//
//   const dialog = useDecisionDialog()
//   dialog.openById('D-0042')                  // heading "D-0042", reads that decision
//   dialog.openByArtifact('decisions/D-0042-build.md')
//
// `loading`, `detail` and `error` are what the dialog shows; `close()` gives the focus back to
// the element that had it when the dialog was opened.
import { computed, ref } from 'vue'
import { errorMessage } from '../api/errors'
import type { DecisionSummary } from '../api/records'
import { useRuntimeStore } from '../stores/runtime'

/** How far back an artifact is looked up. */
export const artifactLookupLimit = 500

/** The id of the decision an artifact path names: the first "D-" and all the digits after it. */
export function decisionIdInArtifact(artifact: string): string | undefined {
  return /D-\d+/.exec(artifact)?.[0]
}

export function matchArtifactDecision(artifact: string, decisions: readonly DecisionSummary[]): string | undefined {
  const id = decisionIdInArtifact(artifact)
  return id === undefined ? undefined : decisions.find((d) => d.decision_id === id)?.decision_id
}

export const noMatchText = (artifact: string) =>
  `No matching decision found for ${artifact} in the last ${artifactLookupLimit} entries.`

// Shared by every user of the dialog, like the dialog state in the store.
let returnFocus: HTMLElement | null = null
// Every open and close takes a new token: a lookup that finishes late acts only while its open is
// still the newest one, so it can neither replace a newer open nor reopen a closed dialog.
let openToken = 0
/** The token of the artifact open whose list read is in flight; 0 when none is. */
const lookupToken = ref(0)

const rememberFocus = () => {
  returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null
}

export function useDecisionDialog() {
  const store = useRuntimeStore()

  const open = computed({
    get: () => store.decisionDialogOpen,
    set: (value: boolean) => {
      store.decisionDialogOpen = value
    },
  })
  const title = computed({
    get: () => store.decisionDialogTitle,
    set: (value: string) => {
      store.decisionDialogTitle = value
    },
  })
  const state = computed(() => store.currentDecisionResource)
  const loading = computed(() => lookupToken.value !== 0 || state.value?.phase === 'loading')
  const detail = computed(() => (state.value?.phase === 'success' ? state.value.current.value : undefined))
  // A failed list read is an artifact open's own error (it is copied into the dialog error), so
  // a list that fails later cannot hide a decision that loaded.
  const error = computed(() => {
    if (store.decisionDialogError) return store.decisionDialogError
    if (state.value?.phase === 'error') return errorMessage(state.value.error)
    return ''
  })

  const begin = (heading: string) => {
    rememberFocus()
    openToken += 1
    lookupToken.value = 0
    store.decisionDialogTitle = heading
    store.decisionDialogError = ''
    store.decisionDialogOpen = true
    return openToken
  }

  const openById = async (id: string) => {
    begin(id)
    await store.loadDecision(id)
  }

  const openByArtifact = async (artifact: string) => {
    const token = begin(artifact)
    store.selectedDecisionId = null
    lookupToken.value = token
    const current = () => token === openToken && store.decisionDialogOpen
    let list: DecisionSummary[] | undefined
    // A read started meanwhile (the log's, an event's) supersedes ours; ask again a few times.
    for (let attempt = 0; attempt < 3 && list === undefined; attempt += 1) {
      list = await store.refreshDecisions(artifactLookupLimit)
      if (!current()) {
        if (lookupToken.value === token) lookupToken.value = 0
        return
      }
      const listState = store.decisionsResource
      if (listState.phase === 'error') {
        lookupToken.value = 0
        store.decisionDialogError = errorMessage(listState.error)
        return
      }
    }
    lookupToken.value = 0
    list ??= store.decisions
    const found = matchArtifactDecision(artifact, list)
    if (found === undefined) store.decisionDialogError = noMatchText(artifact)
    else await store.loadDecision(found)
  }

  const close = () => {
    openToken += 1
    lookupToken.value = 0
    store.decisionDialogOpen = false
    const target = returnFocus
    returnFocus = null
    queueMicrotask(() => target?.focus({ preventScroll: true }))
  }

  return { open, title, state, loading, detail, error, openById, openByArtifact, close }
}
