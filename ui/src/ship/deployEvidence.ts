// The runtime's side of the ship view: plans deploying now and the deploy-phase decisions.
import type { DecisionSummary, PlanSummary } from '../api/records'
import { untitled } from '../plans/planStatusTable'

export const deployingPlans = (plans: readonly PlanSummary[]) =>
  plans.filter((p) => p.status === 'in-flight' && p.phase === 'deploy')

export interface DeployRow {
  decisionId: string
  planId: string
  title: string
  /** "<provider>/<model> · ", "<provider> · " or nothing, then the local time of day. */
  meta: string
}

export const timeOfDay = (stamp: string) => {
  const date = new Date(stamp)
  if (Number.isNaN(date.getTime())) return ''
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hour12: false })
}

function providerText(d: DecisionSummary): string {
  if (!d.provider) return ''
  return d.model ? `${d.provider}/${d.model} · ` : `${d.provider} · `
}

export function deployRows(decisions: readonly DecisionSummary[], plans: readonly PlanSummary[]): DeployRow[] {
  const titles = new Map(plans.map((p) => [p.plan_id, p.title]))
  return decisions
    .filter((d) => d.phase === 'deploy')
    .map((d) => ({
      decisionId: d.decision_id,
      planId: d.plan_id,
      title: untitled(titles.get(d.plan_id)),
      meta: providerText(d) + timeOfDay(d.decided_at),
    }))
}
