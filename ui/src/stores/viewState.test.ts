import { describe, expect, it } from 'vitest'
import { createViewState } from './viewState'

describe('view state', () => {
  it('keeps an existing resume draft and resets every selection and draft', () => {
    const view = createViewState()
    view.keepResumeDraft('EP-1', 'first')
    view.keepResumeDraft('EP-1', 'second')
    view.setResumeDraft('EP-2', 'typed')
    expect(view.state.resumeDrafts.value).toEqual({ 'EP-1': 'first', 'EP-2': 'typed' })
    view.setPreferredName('  Ada ')
    expect([view.state.preferredName.value, view.state.preferredNameResolved.value]).toEqual(['Ada', true])
    view.state.decisionDialogOpen.value = true
    view.state.focusPlanId.value = 'EP-1'
    view.reset()
    expect(view.state.resumeDrafts.value).toEqual({})
    expect(view.state.decisionDialogOpen.value).toBe(false)
    expect(view.state.focusPlanId.value).toBeNull()
    expect(view.state.preferredName.value).toBe('')
  })
})
