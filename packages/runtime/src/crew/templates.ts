// Texts the simulated crew writes: decision bodies and guardrail halts.
import { crewRoles, roleForPhase } from './roles.js'

const outcomes: Record<string, string> = {
  triage: 'Worth building now. It serves the users who asked for it and fits the current milestone.',
  spec: 'Requirements and acceptance criteria are written down; each criterion can be checked by a test.',
  design: 'The interface follows the existing layout; states for empty, loading and error are drawn.',
  feasibility: 'Feasible with the current stack. No new service is needed; the risky part is isolated.',
  bootstrap: 'Project structure, scripts and a first passing test are in place.',
  build: 'The feature is implemented behind the agreed interface, with unit tests beside the code.',
  quality: 'The test suite passes; the acceptance criteria were checked one by one.',
  deploy: 'Released to the preview environment; health checks and logs look normal.',
}

export function decisionBody(opts: {
  decisionId: string
  planId: string
  title: string
  phase: string
  direction?: string
}): string {
  const role = roleForPhase(opts.phase)
  const lines = [
    `# ${opts.decisionId} · ${opts.phase} · ${opts.planId}`,
    '',
    `**Plan:** ${opts.title}`,
    `**Decided by:** ${role ? `${role.role} (${role.label})` : 'crew'}`,
    '',
    '## Outcome',
    '',
    outcomes[opts.phase] ?? 'Done.',
    '',
    '## Notes',
    '',
    '- Simulated by the stand-in runtime; no AI agent was involved.',
    `- Next: ${nextPhaseText(opts.phase)}.`,
  ]
  if (opts.direction !== undefined && opts.direction !== '') {
    lines.push('', '## Direction from you', '', `> ${opts.direction.replace(/\n/g, '\n> ')}`)
  }
  return lines.join('\n') + '\n'
}

function nextPhaseText(phase: string): string {
  const i = crewRoles.findIndex((r) => r.phase === phase)
  const next = crewRoles[i + 1]
  return next ? `${next.phase} (${next.role})` : 'the plan is done'
}

export interface GuardrailText {
  evidence: string
  recommended: string
}

const guardrailTexts: Record<string, GuardrailText> = {
  budget: {
    evidence: 'The estimate for this plan is 2.4× the budget set for it.\nThe build phase alone would use the rest of this week\'s allowance.',
    recommended: 'Approve the larger budget, or narrow the plan to its first milestone.',
  },
  review: {
    evidence: 'Quality found a change to the sign-in flow that no acceptance criterion covers.',
    recommended: 'Confirm the change is intended, or send the plan back to spec.',
  },
  security: {
    evidence: 'The plan adds a public endpoint that accepts uploads without a size limit.',
    recommended: 'Approve with a 10 MiB cap, or ask the tech lead for another design.',
  },
  scope: {
    evidence: 'The plan now touches modules outside the ones it named at triage.',
    recommended: 'Approve the wider scope, or split the plan in two.',
  },
}

export function guardrailText(guardrail: string): GuardrailText {
  return guardrailTexts[guardrail] ?? { evidence: `The ${guardrail} guardrail tripped.`, recommended: 'Review and resume.' }
}

export function haltFileText(opts: {
  planId: string
  title: string
  guardrail: string
  phase: string
  writtenAt: string
  resumeCommand: string
}): string {
  const text = guardrailText(opts.guardrail)
  return [
    '---',
    `guardrail: ${opts.guardrail}`,
    `plan_id: ${opts.planId}`,
    `phase: ${opts.phase}`,
    `written_at: ${opts.writtenAt}`,
    '---',
    `# ${opts.planId} halted — ${opts.guardrail} guardrail`,
    '',
    `Plan: ${opts.title}`,
    '',
    text.evidence,
    '',
    `Recommended: ${text.recommended}`,
    '',
    `Resume with: ${opts.resumeCommand}`,
    '',
  ].join('\n')
}
