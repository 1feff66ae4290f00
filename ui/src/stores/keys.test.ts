import { describe, expect, expectTypeOf, it } from 'vitest'
import type { PlanSummary, RuntimeStatus, TargetFileContent } from '../api/records'
import { mutationKeys, resourceKeys, type ResourceKey, type ValueOf } from './keys'
import { currentValue, type ResourceState } from './resourceState'

describe('typed keys', () => {
  it('are the key texts at run time', () => {
    expect(resourceKeys.targetFile('document:s', '.\\a//b.js')).toBe('document:s:target:file:a/b.js')
    expect(mutationKeys.resume('document:s', 'EP-1')).toBe('document:s:plan:EP-1:resume')
  })

  it('carry the value type to every read through them', () => {
    expectTypeOf<ValueOf<ReturnType<typeof resourceKeys.status>>>().toEqualTypeOf<RuntimeStatus>()
    expectTypeOf<ValueOf<ReturnType<typeof resourceKeys.plans>>>().toEqualTypeOf<PlanSummary[]>()
    expectTypeOf<ValueOf<ReturnType<typeof resourceKeys.targetFile>>>().toEqualTypeOf<TargetFileContent>()
    const read = <T>(_key: ResourceKey<T>): ResourceState<T> => ({ phase: 'idle', key: 'k' })
    expectTypeOf(currentValue(read(resourceKeys.status('s')))).toEqualTypeOf<RuntimeStatus | undefined>()
    // A plain text is no key: only the builders make one.
    // @ts-expect-error a text carries no value type
    read<RuntimeStatus>('document:s:status')
  })
})
