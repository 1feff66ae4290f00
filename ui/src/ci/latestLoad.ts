// "Latest load wins", the one rule of every checks screen's loads: each load takes a ticket, and
// whatever an older load would still write (answer or failure) is dropped, as is everything
// once the screen has closed. Given a reload, the screen loads again when a token is accepted.
import { onUnmounted, watch } from 'vue'
import { useRuntimeStore } from '../stores/runtime'

export interface LoadTicket {
  /** This load still owns the screen: no newer one began and the screen is open. */
  readonly current: boolean
}

export function useLatestLoad(reload?: () => unknown) {
  let latest = 0
  let closed = false
  onUnmounted(() => {
    closed = true
  })
  if (reload) {
    const store = useRuntimeStore()
    watch(
      () => store.needsToken,
      (now, before) => {
        if (before && !now) void reload()
      },
    )
  }
  const ticket = (mine: number): LoadTicket => ({
    get current() {
      return !closed && mine === latest
    },
  })
  return {
    /** A new load: it owns the screen until a newer one begins. */
    begin: (): LoadTicket => ticket(++latest),
    /** The load that owns the screen now, for an action whose outcome belongs to it. */
    held: (): LoadTicket => ticket(latest),
    /** Drops whatever the loads in flight would still write. */
    forget: () => {
      latest += 1
    },
  }
}
