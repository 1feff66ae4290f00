// Working modes and crew packs: a pack names the crew, picks the art theme and implies a mode.
import type { CrewAtlasId } from './roles'

export type ModeDot = 'good' | 'info' | 'attention' | 'brand'

export interface WorkMode {
  key: string
  title: string
  description: string
  dot: ModeDot
}

export const workModes: readonly WorkMode[] = [
  {
    key: 'balanced',
    title: 'Balanced',
    description: 'Standard sign-offs and test coverage. Good for most projects.',
    dot: 'good',
  },
  {
    key: 'careful',
    title: 'Careful',
    description: 'For critical work. Extra review passes, stricter tests, smaller changes per pull request.',
    dot: 'info',
  },
  {
    key: 'quick',
    title: 'Quick',
    description: 'Ships sooner. Lighter review on low-risk changes, fewer ceremonies. Good for prototypes and internal tools.',
    dot: 'attention',
  },
  {
    key: 'experimental',
    title: 'Experimental',
    description: 'Tries unconventional approaches and newer tools. More iterations, more surprises.',
    dot: 'brand',
  },
]

export const themes = ['studio', 'mission-control', 'deep-sea', 'skybound', 'shipmates', 'arcade', 'quest-party'] as const
export type Theme = (typeof themes)[number]

export interface CrewPack {
  key: string
  label: string
  theme: Theme
  mode: string
  names: Readonly<Record<CrewAtlasId, string>>
}

function names(list: string): Record<CrewAtlasId, string> {
  const [po, ba, designer, tl, bootstrap, fb, quality, devops] = list.split(' ') as [
    string, string, string, string, string, string, string, string,
  ]
  return { po, ba, designer, tl, bootstrap, fb, quality, devops }
}

export const crewPacks: readonly CrewPack[] = [
  { key: 'classic', label: 'Studio', theme: 'studio', mode: 'balanced', names: names('Miles Ishan Noor Tomas Bea Yuki Lena Owen') },
  {
    key: 'mission-control',
    label: 'Mission control',
    theme: 'mission-control',
    mode: 'careful',
    names: names('Asha Ravi Eli Samira Jonah Kai Pax Mateo'),
  },
  { key: 'deep-sea', label: 'Deep sea', theme: 'deep-sea', mode: 'careful', names: names('Neri Bao Luz Omar Kira Milo Sade Rin') },
  {
    key: 'skybound',
    label: 'Skybound',
    theme: 'skybound',
    mode: 'quick',
    names: names('Darius Nola Vee Leila Grant Tess Mariam Rook'),
  },
  {
    key: 'shipmates',
    label: 'Shipmates',
    theme: 'shipmates',
    mode: 'quick',
    names: names('Mae Luis Tal Greta Biko Sora Anika Finn'),
  },
  {
    key: 'arcade',
    label: 'Arcade',
    theme: 'arcade',
    mode: 'experimental',
    names: names('Jules Min Dara Victor Rosa Theo Nia Ash'),
  },
  {
    key: 'quest-party',
    label: 'Quest party',
    theme: 'quest-party',
    mode: 'experimental',
    names: names('Zuri Edwin Mika Hana Dmitri Paz Cecil Idris'),
  },
]

export const defaultPackKey = 'classic'
export const defaultModeKey = 'balanced'

export function findPack(key: string): CrewPack | undefined {
  return crewPacks.find((p) => p.key === key)
}
