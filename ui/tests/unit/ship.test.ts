import { describe, expect, it } from 'vitest'
import type { DecisionSummary, PlanSummary } from '../../src/api/records'
import { deployingPlans, deployRows } from '../../src/ship/deployEvidence'
import { samplePullRequests, sampleRuns, sampleValidation } from '../../src/ship/shipSamples'

const plan = (plan_id: string, status: PlanSummary['status'], phase: string | null, title = 'T') =>
  ({ plan_id, status, phase, title }) as PlanSummary
const decision = (decision_id: string, plan_id: string, phase: string, extra: Partial<DecisionSummary> = {}) =>
  ({ decision_id, plan_id, phase, decided_at: '2026-03-10T09:05:00' /* local time */, deciding_role: 'DevOps', ...extra }) as DecisionSummary

describe('deploy evidence', () => {
  it('lists only in-flight plans in the deploy phase as deploying', () => {
    const plans = [plan('EP-1', 'in-flight', 'deploy'), plan('EP-2', 'in-flight', 'build'), plan('EP-3', 'done', 'deploy')]
    expect(deployingPlans(plans).map((p) => p.plan_id)).toEqual(['EP-1'])
  })

  it('lists deploy-phase decisions in order with the plan title and provider text', () => {
    const plans = [plan('EP-1', 'done', 'deploy', 'Login'), plan('EP-2', 'done', 'deploy', '')]
    const rows = deployRows(
      [
        decision('D-3', 'EP-1', 'deploy', { provider: 'claude', model: 'opus' }),
        decision('D-2', 'EP-1', 'build'),
        decision('D-1', 'EP-2', 'deploy', { provider: 'codex' }),
        decision('D-0', 'EP-9', 'deploy'),
      ],
      plans,
    )
    expect(rows.map((r) => [r.decisionId, r.planId, r.title, r.meta])).toEqual([
      ['D-3', 'EP-1', 'Login', 'claude/opus · 09:05'],
      ['D-1', 'EP-2', '(untitled)', 'codex · 09:05'],
      ['D-0', 'EP-9', '(untitled)', '09:05'],
    ])
  })

  it('marks every sample record as a sample', () => {
    expect([...samplePullRequests, ...sampleRuns, ...sampleValidation].every((r) => r.sample)).toBe(true)
  })
})
