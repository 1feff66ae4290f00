import { describe, expect, it } from 'vitest'
import {
  attemptDuration,
  countJobOutcomes,
  coverageText,
  executionVerdict,
  findingText,
  formatLocation,
  previewBlockers,
  shownExit,
} from '../../src/ci/ciText'
import type { CiJobAttempt, CiPreview } from '../../src/ci/records'

const preview = (over: Partial<CiPreview> = {}, dispositions = ['supported']): CiPreview => ({
  project: { projectId: 'p' },
  pipeline: {
    pipelineId: 'x',
    projectId: 'p',
    name: 'X',
    source: { kind: 'actions', locations: [], sourceDigest: 's' },
    coverage: { scope: 'workflow', state: 'complete', uncoveredSourceRequirements: [] },
    jobs: dispositions.map((disposition, i) => ({
      id: `j${i}`,
      name: `J${i}`,
      disposition,
      needs: [],
      environment: { hostOs: 'linux', shell: 'sh', workingDirectory: '.' },
      resources: { cpuUnits: 1, memoryMiB: 1, exclusiveKeys: [] },
      steps: [],
    })),
    findings: [],
  },
  state: 'ready',
  previewDigest: 'd',
  snapshotScope: { commitSha: null, includesWorkingChanges: true, digest: 'g' },
  budget: { maxJobs: 1, cpuUnits: 1, memoryMiB: 1 },
  missingTrust: false,
  missingCredentialBindingIds: [],
  capability: { hostOs: 'linux', architecture: 'x64', findings: [] },
  ...over,
})

describe('CI texts', () => {
  it.each([
    [{ path: 'a.yml', line: 0 }, 'a.yml'],
    [{ path: 'a.yml' }, 'a.yml'],
    [{ path: 'a.yml', line: 7 }, 'a.yml:7'],
  ])('formatLocation(%o) is %s', (location, text) => expect(formatLocation(location)).toBe(text))

  it('names local validation and workflow coverage', () => {
    const local = { scope: 'local-validation', state: 'partial', uncoveredSourceRequirements: [] }
    const workflow = { scope: 'workflow', state: 'complete', uncoveredSourceRequirements: [] }
    expect(coverageText(local)).toBe('Local validation coverage: partial')
    expect(coverageText(workflow)).toBe('Source workflow coverage: complete')
    expect(executionVerdict({ coverage: local, state: 'passed' })).toBe('Local validation passed')
    expect(executionVerdict({ coverage: workflow, state: 'failed' })).toBe('Local checks failed')
    expect(
      findingText({ id: 'f', disposition: 'note', requirement: 'services', detail: 'not run', location: { path: 'ci.yml', line: 3 } }),
    ).toBe('services: not run (ci.yml:3)')
  })

  it('lists the blockers of a preview in order', () => {
    expect(previewBlockers(preview())).toEqual([])
    expect(previewBlockers(preview({ state: 'stale' }))).toEqual(['Preview is stale'])
    expect(
      previewBlockers(preview({ state: 'stale', missingTrust: true, missingCredentialBindingIds: ['npm', 'gh'] }, ['unsupported'])),
    ).toEqual([
      'Preview is stale',
      'Confirm this project can run native commands on this machine',
      'Missing credential bindings: npm, gh',
      'No runnable checks selected',
    ])
    expect(previewBlockers(preview({ missingTrust: true }), true)).toEqual([])
  })
})

describe('CI attempt figures', () => {
  const job = (state: string) => ({ state }) as CiJobAttempt
  it('counts job outcomes by group', () => {
    expect(countJobOutcomes(['passed', 'reused', 'blocked', 'running'].map(job))).toEqual({ executed: 1, reused: 1, notRun: 1 })
    expect(
      countJobOutcomes(['failed', 'cancelled', 'timed-out', 'interrupted', 'not-run', 'not-applicable', 'queued'].map(job)),
    ).toEqual({ executed: 4, reused: 0, notRun: 2 })
  })

  it.each([
    [{ exitCode: 0, signal: null, reason: null }, '0'],
    [{ exitCode: null, signal: 'TERM', reason: null }, 'TERM'],
    [{ exitCode: null, signal: null, reason: 'cancelled' }, 'cancelled'],
    [{ exitCode: null, signal: null, reason: null }, 'unknown'],
    [undefined, 'unknown'],
  ])('shows exit %o as %s', (exit, text) => expect(shownExit(exit)).toBe(text))

  it.each([
    [{ startedAt: '2026-01-01T10:00:00.000Z', endedAt: '2026-01-01T10:00:01.500Z' }, '1500 ms'],
    [{ startedAt: '2026-01-01T10:00:01.000Z', endedAt: '2026-01-01T10:00:00.000Z' }, '0 ms'],
    [{ endedAt: '2026-01-01T10:00:00.000Z' }, undefined],
  ])('duration of %o is %s', (times, text) => expect(attemptDuration(times)).toBe(text))
})
