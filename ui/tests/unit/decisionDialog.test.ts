import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { ApiError } from '../../src/api/errors'
import type { DecisionDetail, DecisionSummary } from '../../src/api/records'
import type { RuntimeClient } from '../../src/api/runtimeApi'
import {
  decisionIdInArtifact,
  matchArtifactDecision,
  noMatchText,
  useDecisionDialog,
} from '../../src/decisions/useDecisionDialog'
import { useRuntimeStore } from '../../src/stores/runtime'

const summary = (id: string): DecisionSummary => ({
  decision_id: id,
  plan_id: 'EP-1',
  phase: 'build',
  decided_at: '2026-03-10T12:00:00Z',
  deciding_role: 'tech-lead',
})
const detail = (id: string): DecisionDetail => ({ ...summary(id), body: `# ${id}`, runtime_version: '0.9.0' })

describe('the artifact matcher', () => {
  const listed = ['D-7', 'D-0012', 'D-00123', 'D-42'].map(summary)
  it.each([
    ['decisions/D-0012-build.md', 'D-0012', 'D-0012'],
    ['D-42 then D-7', 'D-42', 'D-42'],
    ['D-x and D-7', 'D-7', 'D-7'],
    ['out/D-00123.md', 'D-00123', 'D-00123'],
    ['out/d-7.md', undefined, undefined],
    ['notes/summary.md', undefined, undefined],
    ['D-9999-unlisted.md', 'D-9999', undefined],
  ])('%s', (artifact, id, match) => {
    expect(decisionIdInArtifact(artifact)).toBe(id)
    expect(matchArtifactDecision(artifact, listed)).toBe(match)
  })
})

/** A client whose decision reads wait until the test answers them. */
function fakeClient() {
  const waiting: { method: string; arg: unknown; resolve(v: unknown): void; reject(e: unknown): void }[] = []
  const client = new Proxy({} as RuntimeClient, {
    get: (_t, method: string) => (arg: unknown) =>
      new Promise((resolve, reject) => waiting.push({ method, arg, resolve, reject })),
  })
  const take = (method: string) => {
    const at = waiting.findIndex((w) => w.method === method)
    if (at < 0) throw new Error(`no ${method} waiting`)
    return waiting.splice(at, 1)[0]!
  }
  return { client, take, waiting }
}
const settle = () => new Promise((r) => setTimeout(r, 0))

describe('useDecisionDialog', () => {
  let fake: ReturnType<typeof fakeClient>
  beforeEach(() => {
    setActivePinia(createPinia())
    fake = fakeClient()
    useRuntimeStore().setRuntimePort(fake.client)
  })

  it('opens by artifact through the last 500 decisions, loading until the decision is read', async () => {
    const dialog = useDecisionDialog()
    const done = dialog.openByArtifact('decisions/D-0002-plan.md')
    expect([dialog.open.value, dialog.title.value, dialog.loading.value]).toEqual([true, 'decisions/D-0002-plan.md', true])
    const list = fake.take('decisions')
    expect(list.arg).toBe(500)
    list.resolve([summary('D-0001'), summary('D-0002')])
    await settle()
    expect(dialog.loading.value).toBe(true)
    const read = fake.take('decision')
    expect(read.arg).toBe('D-0002')
    read.resolve(detail('D-0002'))
    await done
    expect([dialog.loading.value, dialog.error.value, dialog.detail.value?.body]).toEqual([false, '', '# D-0002'])
  })

  it.each([
    ['an unlisted id', 'out/D-0009.md', noMatchText('out/D-0009.md')],
    ['no id at all', 'out/notes.md', 'No matching decision found for out/notes.md in the last 500 entries.'],
  ])('reports %s', async (_what, artifact, text) => {
    const dialog = useDecisionDialog()
    const done = dialog.openByArtifact(artifact)
    fake.take('decisions').resolve([summary('D-0001')])
    await done
    expect([dialog.loading.value, dialog.error.value, fake.waiting.length]).toEqual([false, text, 0])
  })

  it("shows the list's error for an artifact open only", async () => {
    const dialog = useDecisionDialog()
    const failed = dialog.openByArtifact('D-0001.md')
    fake.take('decisions').reject(new ApiError({ kind: 'server', operation: 'decisions', status: 500, retryable: true }))
    await failed
    expect(dialog.error.value).toBe('The runtime reported a server error.')

    // The list is still in error; a decision opened by id shows regardless.
    const byId = dialog.openById('D-0003')
    expect(dialog.error.value).toBe('')
    fake.take('decision').resolve(detail('D-0003'))
    await byId
    expect([dialog.error.value, dialog.detail.value?.decision_id]).toEqual(['', 'D-0003'])
  })

  it('shows the read error of a decision, such as not found', async () => {
    const dialog = useDecisionDialog()
    const done = dialog.openById('D-404')
    fake.take('decision').reject(new ApiError({ kind: 'decision-not-found', operation: 'decision', status: 404, retryable: false }))
    await done
    expect([dialog.loading.value, dialog.error.value]).toEqual([false, 'This decision was not found.'])
  })

  it('lets a slow artifact lookup neither replace a newer open nor reopen a closed dialog', async () => {
    const dialog = useDecisionDialog()
    const slow = dialog.openByArtifact('D-0001.md')
    const newer = dialog.openById('D-0002')
    fake.take('decision').resolve(detail('D-0002'))
    await newer
    fake.take('decisions').resolve([summary('D-0001')])
    await slow
    expect([dialog.title.value, dialog.detail.value?.decision_id, fake.waiting.length]).toEqual(['D-0002', 'D-0002', 0])

    const closed = dialog.openByArtifact('D-0001.md')
    dialog.close()
    fake.take('decisions').resolve([summary('D-0001')])
    await closed
    expect([dialog.open.value, dialog.loading.value, fake.waiting.length]).toEqual([false, false, 0])
  })

  it('gives the focus back to the opener on close', async () => {
    const opener = document.createElement('button')
    document.body.append(opener)
    opener.focus()
    const dialog = useDecisionDialog()
    void dialog.openById('D-0001')
    document.body.focus()
    dialog.close()
    await settle()
    expect(document.activeElement).toBe(opener)
    opener.remove()
  })
})
