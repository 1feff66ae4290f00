// What was asked: one MutationState per key, the notices views announce, and the one path
// every action takes.
import { shallowRef } from 'vue'
import { toApiError, type ApiErrorRecord, type Operation } from '../api/errors'
import type { MutationKey } from './keys'
import { beginMutation, idleMutation, type MutationState } from './resourceState'
import { createRequestCounters, type Scope, type ScopeMark } from './scope'

export interface MutationNotice {
  scope: string
  key: string
  operation: Operation
  phase: 'pending' | 'success' | 'error'
  transitionId: number
}

export function createMutationRunner(scope: Scope, onFailed: (error: ApiErrorRecord) => void) {
  // Replaced by a new map on every write, so observers see each change.
  const mutations = shallowRef<Readonly<Record<string, MutationState>>>({})
  const mutationNotice = shallowRef<MutationNotice | null>(null)
  const requests = createRequestCounters()
  // One counter for the whole store, never reset, so every notice differs from the one before.
  let noticeCounter = 0

  function mutationState<R>(key: MutationKey<R>): MutationState<R>
  function mutationState(key: string): MutationState
  function mutationState(key: string): MutationState {
    return mutations.value[key] ?? idleMutation()
  }
  const write = <R>(key: MutationKey<R>, state: MutationState<R>) => {
    mutations.value = { ...mutations.value, [key]: state }
  }
  const isPending = (key: string) => mutationState(key).phase === 'pending'

  const post = (mark: ScopeMark, key: string, operation: Operation, phase: MutationNotice['phase']) => {
    if (!scope.isCurrent(mark)) return
    noticeCounter += 1
    mutationNotice.value = { scope: mark.scope, key, operation, phase, transitionId: noticeCounter }
  }

  /**
   * Runs action under key unless one is pending there; awaits the follow-up after a success.
   * Returns the result, or nothing when it failed, was superseded or never started. Never throws.
   */
  async function run<R>(
    key: MutationKey<R>,
    operation: Operation,
    action: () => Promise<R>,
    followUp: (result: R) => Promise<unknown> | void,
  ): Promise<R | undefined> {
    if (isPending(key)) return undefined
    const mark = scope.mark()
    const id = requests.next(key)
    write(key, beginMutation(mutationState(key), id))
    post(mark, key, operation, 'pending')
    const counts = () => {
      const state = mutationState(key)
      return scope.isCurrent(mark) && state.phase === 'pending' && state.requestId === id
    }
    let result: R
    try {
      result = await action()
    } catch (thrown) {
      if (!counts()) return undefined
      const pending = mutationState(key)
      const error = toApiError(thrown, operation)
      const previous = pending.phase === 'pending' ? pending.previousResult : undefined
      write(key, previous === undefined ? { phase: 'error', error } : { phase: 'error', error, previousResult: previous })
      post(mark, key, operation, 'error')
      onFailed(error)
      return undefined
    }
    if (!counts()) return undefined
    write(key, { phase: 'success', result, completedAt: Date.now() })
    post(mark, key, operation, 'success')
    await followUp(result)
    return result
  }

  const reset = () => {
    mutations.value = {}
    mutationNotice.value = null
    requests.reset()
  }

  return { mutations, mutationNotice, mutationState, isPending, run, reset }
}

export type MutationRunner = ReturnType<typeof createMutationRunner>
