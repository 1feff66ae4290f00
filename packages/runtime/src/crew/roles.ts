// The crew's roles in phase order; ids and phase names are the strings the
// interface matches exactly.
export interface CrewRole {
  role: string
  label: string
  phase: string
}

export const crewRoles: readonly CrewRole[] = [
  { role: 'PO', label: 'product owner', phase: 'triage' },
  { role: 'BA', label: 'business analyst', phase: 'spec' },
  { role: 'Designer', label: 'designer', phase: 'design' },
  { role: 'TL', label: 'tech lead', phase: 'feasibility' },
  { role: 'Bootstrap', label: 'bootstrap', phase: 'bootstrap' },
  { role: 'FB', label: 'feature builder', phase: 'build' },
  { role: 'Quality', label: 'quality', phase: 'quality' },
  { role: 'DevOps', label: 'devops', phase: 'deploy' },
]

export function roleForPhase(phase: string): CrewRole | undefined {
  return crewRoles.find((r) => r.phase === phase)
}
