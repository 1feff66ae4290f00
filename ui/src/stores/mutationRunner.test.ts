import { describe, expect, it, vi } from 'vitest'
import { ApiError } from '../api/errors'
import type { GenerateResult } from '../api/records'
import { mutationKeys } from './keys'
import { createMutationRunner } from './mutationRunner'
import { createScope } from './scope'

const ok = { ok: true } as const

describe('mutation runner', () => {
  it('runs one action per key at a time and awaits the follow-up', async () => {
    const scope = createScope()
    const runner = createMutationRunner(scope, vi.fn())
    const key = mutationKeys.orchestratorControl(scope.projectScope.value)
    let release!: () => void
    const action = vi.fn(() => new Promise<typeof ok>((r) => (release = () => r(ok))))
    const followed: string[] = []
    const first = runner.run(key, 'pause', action, async () => void followed.push('status'))
    expect(await runner.run(key, 'shutdown', action, vi.fn())).toBeUndefined()
    expect(action).toHaveBeenCalledTimes(1)
    release()
    expect(await first).toEqual(ok)
    expect(followed).toEqual(['status'])
    expect(runner.mutationState(key)).toMatchObject({ phase: 'success', result: ok })
  })

  it('keeps the previous result through a failure, reports it, and numbers every notice', async () => {
    const scope = createScope()
    const onFailed = vi.fn()
    const runner = createMutationRunner(scope, onFailed)
    const key = mutationKeys.resume(scope.projectScope.value, 'EP-1')
    await runner.run(key, 'resume', async () => ok, vi.fn())
    const denied = new ApiError({ kind: 'auth-required', operation: 'resume', status: 401, retryable: true })
    await runner.run(key, 'resume', () => Promise.reject(denied), vi.fn())
    expect(runner.mutationState(key)).toMatchObject({ phase: 'error', previousResult: ok, error: { kind: 'auth-required' } })
    expect(onFailed).toHaveBeenCalledWith(expect.objectContaining({ kind: 'auth-required' }))
    expect(runner.mutationNotice.value).toMatchObject({ phase: 'error', transitionId: 4 })
    runner.reset()
    await runner.run(key, 'resume', async () => ok, vi.fn())
    expect(runner.mutationNotice.value?.transitionId).toBe(6)
  })

  it('drops an answer and its notice after the scope moved on', async () => {
    const scope = createScope()
    const runner = createMutationRunner(scope, vi.fn())
    const key = mutationKeys.generate(scope.projectScope.value)
    let answer!: (v: GenerateResult) => void
    const run = runner.run(key, 'generate', () => new Promise<GenerateResult>((r) => (answer = r)), vi.fn())
    scope.reset('document:next')
    runner.reset()
    answer({ plan_id: 'EP-1', title: 't', status: 'draft', source: 'template' })
    expect(await run).toBeUndefined()
    expect(runner.mutationNotice.value).toBeNull()
    expect(runner.mutations.value).toEqual({})
  })
})
