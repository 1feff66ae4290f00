// The current project scope, and marks that tell whether an answer still belongs to it.
import { ref } from 'vue'
import { newProjectScope } from './keys'

export interface ScopeMark {
  readonly scope: string
  readonly generation: number
}

export function createScope() {
  const projectScope = ref(newProjectScope())
  // Bumped on every reset, so an answer from before a reset never counts, even when the
  // reset keeps the same scope text.
  let generation = 0

  const mark = (): ScopeMark => ({ scope: projectScope.value, generation })
  const isCurrent = (m: ScopeMark) => m.scope === projectScope.value && m.generation === generation
  const reset = (scope: string) => {
    generation += 1
    projectScope.value = scope
  }

  return { projectScope, mark, isCurrent, reset }
}

export type Scope = ReturnType<typeof createScope>

/** Request ids per key: the first request of a key gets 1. */
export function createRequestCounters() {
  let counters = new Map<string, number>()
  return {
    next(key: string): number {
      const id = (counters.get(key) ?? 0) + 1
      counters.set(key, id)
      return id
    },
    reset() {
      counters = new Map()
    },
  }
}
