// What a checks screen loads: its value, whether a load is out, the failure text, and reload.
// Loads follow the screens' one rule (latestLoad.ts): only the newest load writes, nothing
// writes once the screen has closed, and the screen loads again once a token is accepted.
// A failure is noted here, once for every screen: a 401 asks for a token.
import { ref, shallowRef, type Ref, type ShallowRef } from 'vue'
import { useRuntimeStore } from '../stores/runtime'
import { failureMessage } from './ciApi'
import { useLatestLoad, type LoadTicket } from './latestLoad'

/** The text a screen shows for a failed CI request; a 401 also opens the token dialog. */
export function useCiFailures(): (error: unknown) => string {
  const store = useRuntimeStore()
  return (error) => failureMessage(error, store.requireAuthentication)
}

export interface CiLoad<T> {
  value: ShallowRef<T | null>
  loading: Ref<boolean>
  error: Ref<string>
  /** Loads again; the answer when this load still owns the screen, else undefined. */
  reload(): Promise<T | undefined>
  /** The text for another request's failure (an action of the screen). */
  noteFailure(error: unknown): string
  /** The newest load's ticket, for an action whose outcome belongs to the value it acted on. */
  held(): LoadTicket
  /** A load of another kind takes the screen over (its own ticket; what is out is dropped). */
  begin(): LoadTicket
}

export interface CiLoadOptions<T> {
  /** Keeps the last value and failure on screen while the next load is out, as a screen that
   *  reads again and again does (default: both cleared as a load begins). */
  keepShown?: boolean
  /** What a token's acceptance runs (default: this load again). */
  onToken?: () => unknown
  /** Runs with an answer this load takes, before it is shown (state that goes with it). */
  accept?: (answer: T) => void
  /** Runs with a failure this load takes, once its text is shown. */
  failed?: (failure: unknown) => void
}

export function useCiLoad<T>(read: () => Promise<T>, options: CiLoadOptions<T> = {}): CiLoad<T> {
  const value = shallowRef<T | null>(null)
  const loading = ref(false)
  const error = ref('')
  const noteFailure = useCiFailures()
  const loads = useLatestLoad(() => (options.onToken ?? reload)())

  async function reload(): Promise<T | undefined> {
    const mine = loads.begin()
    loading.value = true
    if (!options.keepShown) {
      error.value = ''
      value.value = null
    }
    try {
      const answer = await read()
      if (!mine.current) return undefined
      options.accept?.(answer)
      error.value = ''
      value.value = answer
      return answer
    } catch (failure) {
      if (!mine.current) return undefined
      error.value = noteFailure(failure)
      options.failed?.(failure)
      return undefined
    } finally {
      if (mine.current) loading.value = false
    }
  }

  return { value, loading, error, reload, noteFailure, held: loads.held, begin: loads.begin }
}
