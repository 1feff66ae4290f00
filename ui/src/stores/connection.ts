// The connection and authentication machine: what the header shows and the token dialog follows.
import { computed, shallowRef } from 'vue'

export type ConnectionPhase = 'connecting' | 'live' | 'polling' | 'disconnected' | 'auth-required'
export type AuthMode = 'loopback' | 'bearer' | 'unknown' | 'transport'
export type ConnMode = 'sse' | 'poll' | 'closed' | 'connecting'

export interface ConnectionState {
  state: ConnectionPhase
  authMode: AuthMode
  transitionId: number
  changedAt: number
}

/** What the machine needs to know about the page. */
export interface ConnectionEnvironment {
  isLoopbackPage(): boolean
  hasStoredToken(): boolean
  now(): number
}

const phaseOfMode: Record<ConnMode, ConnectionPhase> = {
  sse: 'live',
  poll: 'polling',
  closed: 'disconnected',
  connecting: 'connecting',
}

export function connModeOf(state: ConnectionPhase): ConnMode {
  if (state === 'live') return 'sse'
  if (state === 'polling') return 'poll'
  if (state === 'disconnected') return 'closed'
  return 'connecting'
}

/** The announcement for a change of connection state; the empty text when none is due. */
export function connectionAnnouncement(now: ConnectionPhase, before: ConnectionPhase): string {
  if (now === before) return ''
  if (now === 'disconnected')
    return before === 'connecting'
      ? 'Runtime could not be reached.'
      : 'Runtime connection lost. Confirmed data may be stale.'
  if (now === 'live')
    return before === 'disconnected' ? 'Runtime connection restored. Live updates are open.' : 'Live updates are open.'
  if (now === 'polling' && before === 'disconnected') return 'Runtime connection restored. Polling for updates.'
  return ''
}

export function createConnection(env: ConnectionEnvironment) {
  const initialAuthMode = (): AuthMode =>
    env.isLoopbackPage() ? 'loopback' : env.hasStoredToken() ? 'bearer' : 'unknown'

  const connection = shallowRef<ConnectionState>({
    state: 'connecting',
    authMode: initialAuthMode(),
    transitionId: 0,
    changedAt: env.now(),
  })
  // Set while a token is being tried; cleared once the runtime has judged it.
  let authRetryPending = false
  // The live loop's event stream has opened and has not failed since.
  let streamOpen = false

  /** A change that keeps both state and auth mode does nothing, unless forced. */
  const move = (state: ConnectionPhase, authMode: AuthMode = connection.value.authMode, force = false) => {
    const c = connection.value
    if (!force && c.state === state && c.authMode === authMode) return
    connection.value = { state, authMode, transitionId: c.transitionId + 1, changedAt: env.now() }
  }

  /**
   * A status read was accepted. With the stream still open (a single failed read in between),
   * the connection is live again rather than polling for the rest of the page.
   */
  const statusConfirmed = () => {
    authRetryPending = false
    if (connection.value.state === 'live') return
    const authMode = env.isLoopbackPage() ? 'loopback' : env.hasStoredToken() ? 'bearer' : 'transport'
    move(streamOpen && authMode !== 'bearer' ? 'live' : 'polling', authMode)
  }
  /** A status read failed with any kind but auth-required. */
  const statusFailed = () => move('disconnected')
  /**
   * The runtime answered 401. A loopback page asks too: a desktop window in front of a runtime
   * in bearer mode would otherwise poll for ever with no data. The live loop closes the
   * stream on auth-required.
   */
  const requireAuthentication = () => {
    authRetryPending = false
    streamOpen = false
    const authMode = env.isLoopbackPage() ? 'loopback' : env.hasStoredToken() ? 'bearer' : 'unknown'
    move('auth-required', authMode)
  }
  const markSseOpen = () => {
    const c = connection.value
    if (c.state === 'auth-required' || c.authMode === 'bearer') return
    streamOpen = true
    move('live')
  }
  const markSseUnavailable = () => {
    streamOpen = false
    const c = connection.value
    if (c.state !== 'auth-required' && c.state !== 'disconnected') move('polling')
  }
  /** A token is about to be tried. */
  const beginTokenRetry = () => {
    authRetryPending = true
    streamOpen = false
    move('connecting', env.isLoopbackPage() ? 'loopback' : 'bearer')
  }
  const setConn = (mode: ConnMode) => move(phaseOfMode[mode] ?? 'connecting')
  /** A new project scope: connecting again, always as a new transition. */
  const reset = () => {
    authRetryPending = false
    move('connecting', initialAuthMode(), true)
  }

  const connMode = computed<ConnMode>({
    get: () => connModeOf(connection.value.state),
    set: setConn,
  })
  const needsToken = computed(() => connection.value.state === 'auth-required')

  return {
    connection,
    connMode,
    needsToken,
    statusConfirmed,
    statusFailed,
    requireAuthentication,
    markSseOpen,
    markSseUnavailable,
    beginTokenRetry,
    setConn,
    reset,
    tokenJudged: () => !authRetryPending,
  }
}

export type Connection = ReturnType<typeof createConnection>
