import { describe, expect, it } from 'vitest'
import { connectionAnnouncement, createConnection, type ConnectionPhase } from './connection'

function machine(page: { loopback?: boolean; token?: boolean } = {}) {
  const env = { loopback: page.loopback ?? false, token: page.token ?? false, clock: 1000 }
  const conn = createConnection({
    isLoopbackPage: () => env.loopback,
    hasStoredToken: () => env.token,
    now: () => env.clock,
  })
  return { env, conn, state: () => conn.connection.value }
}

describe('connection machine', () => {
  it.each([
    [{ loopback: true }, 'loopback'],
    [{ token: true }, 'bearer'],
    [{}, 'unknown'],
  ])('starts connecting with the auth mode of the page %o', (page, authMode) => {
    expect(machine(page).state()).toMatchObject({ state: 'connecting', authMode, transitionId: 0 })
  })

  it('counts only real changes', () => {
    const { conn, env, state } = machine()
    conn.statusConfirmed()
    expect(state()).toEqual({ state: 'polling', authMode: 'transport', transitionId: 1, changedAt: 1000 })
    env.clock = 2000
    conn.statusConfirmed()
    conn.markSseUnavailable()
    expect(state().transitionId).toBe(1)
    conn.markSseOpen()
    expect(state()).toMatchObject({ state: 'live', transitionId: 2, changedAt: 2000 })
    // A confirmed status while live leaves the auth mode as it was.
    env.token = true
    conn.statusConfirmed()
    expect(state()).toMatchObject({ state: 'live', authMode: 'transport' })
  })

  it('asks for a token on any page, and never streams in bearer mode', () => {
    const loop = machine({ loopback: true })
    loop.conn.requireAuthentication()
    expect(loop.state()).toMatchObject({ state: 'auth-required', authMode: 'loopback' })
    loop.conn.beginTokenRetry()
    expect(loop.state()).toMatchObject({ state: 'connecting', authMode: 'loopback' })

    const { conn, state } = machine({ token: true })
    conn.requireAuthentication()
    expect(state()).toMatchObject({ state: 'auth-required', authMode: 'bearer' })
    conn.markSseOpen()
    conn.markSseUnavailable()
    expect(state().state).toBe('auth-required')
    conn.beginTokenRetry()
    expect(conn.tokenJudged()).toBe(false)
    conn.statusConfirmed()
    expect(conn.tokenJudged()).toBe(true)
    conn.markSseOpen()
    expect(state()).toMatchObject({ state: 'polling', authMode: 'bearer' })
  })

  it('is live again after a single failed status read while the stream stays open', () => {
    const { conn, state } = machine({ loopback: true })
    conn.statusConfirmed()
    conn.markSseOpen()
    conn.statusFailed()
    expect(state().state).toBe('disconnected')
    conn.statusConfirmed()
    expect(state().state).toBe('live')
    // Once the stream has failed, a good read brings polling only.
    conn.markSseUnavailable()
    conn.statusFailed()
    conn.statusConfirmed()
    expect(state().state).toBe('polling')
    // Asking for a token closes the stream as well.
    conn.markSseOpen()
    conn.requireAuthentication()
    conn.statusConfirmed()
    expect(state().state).toBe('polling')
  })

  it('maps connection modes both ways and always moves on a reset', () => {
    const { conn, state } = machine()
    conn.setConn('closed')
    expect(conn.connMode.value).toBe('closed')
    conn.markSseUnavailable()
    expect(state().state).toBe('disconnected')
    conn.connMode.value = 'sse'
    expect(state().state).toBe('live')
    conn.setConn('connecting')
    const id = state().transitionId
    conn.reset()
    expect(state()).toMatchObject({ state: 'connecting', transitionId: id + 1 })
  })

  it.each<[ConnectionPhase, ConnectionPhase, string]>([
    ['disconnected', 'connecting', 'Runtime could not be reached.'],
    ['disconnected', 'polling', 'Runtime connection lost. Confirmed data may be stale.'],
    ['live', 'disconnected', 'Runtime connection restored. Live updates are open.'],
    ['live', 'polling', 'Live updates are open.'],
    ['polling', 'disconnected', 'Runtime connection restored. Polling for updates.'],
    ['polling', 'connecting', ''],
    ['auth-required', 'polling', ''],
    ['live', 'live', ''],
  ])('announces %s after %s as %j', (now, before, text) => {
    expect(connectionAnnouncement(now, before)).toBe(text)
  })
})
