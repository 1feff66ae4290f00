// The crew: eight roles in phase order, plus the principal reviewer who stands outside the phases.
// Role ids and phase names are the runtime's own strings.

export const phaseOrder = ['triage', 'spec', 'design', 'feasibility', 'bootstrap', 'build', 'quality', 'deploy'] as const
export type Phase = (typeof phaseOrder)[number]

export const crewAtlasIds = ['po', 'ba', 'designer', 'tl', 'bootstrap', 'fb', 'quality', 'devops'] as const
export type CrewAtlasId = (typeof crewAtlasIds)[number]
/** Every atlas the interface draws from: the eight roles, then the principal reviewer. */
export const atlasIds = [...crewAtlasIds, 'tobrel'] as const
export type AtlasId = (typeof atlasIds)[number]

export interface CrewRole {
  id: string
  label: string
  phase: Phase
  atlas: CrewAtlasId
}

export const crewRoles: readonly CrewRole[] = [
  { id: 'PO', label: 'product owner', phase: 'triage', atlas: 'po' },
  { id: 'BA', label: 'business analyst', phase: 'spec', atlas: 'ba' },
  { id: 'Designer', label: 'designer', phase: 'design', atlas: 'designer' },
  { id: 'TL', label: 'tech lead', phase: 'feasibility', atlas: 'tl' },
  { id: 'Bootstrap', label: 'bootstrap', phase: 'bootstrap', atlas: 'bootstrap' },
  { id: 'FB', label: 'feature builder', phase: 'build', atlas: 'fb' },
  { id: 'Quality', label: 'quality', phase: 'quality', atlas: 'quality' },
  { id: 'DevOps', label: 'devops', phase: 'deploy', atlas: 'devops' },
]

export const roleDuties: Readonly<Record<CrewAtlasId, string>> = {
  po: 'decides what to build',
  ba: 'defines requirements and acceptance criteria',
  designer: 'designs the interface',
  tl: 'reviews technical feasibility',
  bootstrap: 'sets up the project structure',
  fb: 'writes the code',
  quality: 'tests and reviews the work',
  devops: 'deploys and monitors',
}

export const principalReviewer = { id: 'Tobrel', label: 'principal reviewer', atlas: 'tobrel' } as const

export function crewRole(roleId: string): CrewRole | undefined {
  return crewRoles.find((r) => r.id === roleId)
}

export function roleAtlas(roleId: string): AtlasId | undefined {
  if (roleId === principalReviewer.id) return principalReviewer.atlas
  return crewRole(roleId)?.atlas
}

export function roleLabel(roleId: string): string {
  if (roleId === principalReviewer.id) return principalReviewer.label
  return crewRole(roleId)?.label ?? roleId.toLowerCase()
}
