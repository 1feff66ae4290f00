// Illustrative pull requests, workflow runs and production checks for the ship view. The
// runtime has no feed for these yet; every record is marked as a sample and shown only inside
// the sample region.
export type SampleTone = 'brand' | 'bad'
export type SampleCheckState = 'ok' | 'running' | 'fail' | 'queued'

export interface SamplePullRequest {
  sample: true
  number: string
  title: string
  status: string
  tone: SampleTone
  meta: string
  checks: { name: string; state: SampleCheckState; detail: string }[]
  failure?: { error: string; location: string }
}

export const samplePullRequests: readonly SamplePullRequest[] = [
  {
    sample: true,
    number: '#103',
    title: 'NAT traversal: hole punching + retry backoff',
    status: 'draft · checks running',
    tone: 'brand',
    meta: 'ep/0017 → main · +214 −38 · opened 32m ago',
    checks: [
      { name: 'build', state: 'ok', detail: '1m 04s' },
      { name: 'lint · types', state: 'ok', detail: '22s' },
      { name: 'unit · nat', state: 'running', detail: '11/14 · 2m 10s' },
      { name: 'e2e · two-peer', state: 'queued', detail: 'queued' },
    ],
  },
  {
    sample: true,
    number: '#101',
    title: 'Retry policy for flaky provider calls',
    status: '1 failing',
    tone: 'bad',
    meta: 'ep/0016 → main · +96 −12 · 1 of 2 approvals',
    checks: [
      { name: 'build · lint · unit', state: 'ok', detail: '3m 41s' },
      { name: 'e2e · provider-fallback', state: 'fail', detail: 'run #411' },
    ],
    failure: {
      error: 'AssertionError · timeout waiting for fallback after 2 retries',
      location: 'tests/e2e/provider-fallback.spec.ts:88',
    },
  },
]

export interface SampleRun {
  sample: true
  mark: 'running' | 'ok'
  name: string
  detail: string
  env: string
  when: string
}

export const sampleRuns: readonly SampleRun[] = [
  { sample: true, mark: 'running', name: 'ci.yml #412', detail: 'PR #103 · unit + e2e matrix', env: 'ci', when: 'now' },
  { sample: true, mark: 'ok', name: 'preview.yml #409', detail: 'ep/0017 preview deploy', env: 'staging', when: '12m' },
  { sample: true, mark: 'ok', name: 'release.yml #398', detail: 'v0.3.1 · mTLS for remote binds', env: 'prod', when: '2h' },
  { sample: true, mark: 'ok', name: 'nightly.yml #395', detail: 'full e2e · 214 tests green', env: 'ci', when: '9h' },
]

export const sampleValidation: readonly { sample: true; name: string; detail: string }[] = [
  { sample: true, name: 'healthcheck /status', detail: '200 · 84ms' },
  { sample: true, name: 'smoke: peer handshake', detail: 'passed' },
  { sample: true, name: 'error rate · 15m window', detail: '0.02%' },
  { sample: true, name: 'p95 latency', detail: '142ms' },
]
