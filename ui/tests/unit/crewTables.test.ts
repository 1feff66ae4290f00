import { describe, expect, it } from 'vitest'
import { crewPacks, workModes } from '../../src/crew/packs'
import { packDisplayName, packsByMode } from '../../src/crew/preferences'
import { crewRoles, phaseOrder, roleAtlas, roleLabel } from '../../src/crew/roles'
import { randomTeamName, teamNameAdjectives, teamNameNouns } from '../../src/crew/teamName'

const pack = (key: string) => crewPacks.find((p) => p.key === key)!

describe('crew tables', () => {
  it('lists the roles in phase order with the runtime ids', () => {
    expect(crewRoles.map((r) => r.id)).toEqual(['PO', 'BA', 'Designer', 'TL', 'Bootstrap', 'FB', 'Quality', 'DevOps'])
    expect(crewRoles.map((r) => r.phase)).toEqual([...phaseOrder])
    expect(crewPacks.map((p) => p.key)).toEqual([
      'classic', 'mission-control', 'deep-sea', 'skybound', 'shipmates', 'arcade', 'quest-party',
    ])
    expect(workModes.map((m) => m.key)).toEqual(['balanced', 'careful', 'quick', 'experimental'])
  })

  it.each([
    ['Tobrel', 'tobrel', 'principal reviewer'],
    ['FB', 'fb', 'feature builder'],
    ['DevOps', 'devops', 'devops'],
    ['Reviewer', undefined, 'reviewer'],
    ['fb', undefined, 'fb'],
  ])('%s has atlas %s and label %s', (role, atlas, label) => {
    expect(roleAtlas(role)).toBe(atlas)
    expect(roleLabel(role)).toBe(label)
  })

  it.each([
    ['classic', 'FB', 'Yuki'],
    ['deep-sea', 'FB', 'Milo'],
    ['arcade', 'PO', 'Jules'],
    ['quest-party', 'DevOps', 'Idris'],
    ['classic', 'Tobrel', 'Tobrel'],
    ['deep-sea', 'Tobrel', 'Tobrel'],
    ['skybound', 'Reviewer', 'Reviewer'],
  ])('under %s, %s is called %s', (key, role, name) => {
    expect(packDisplayName(pack(key), role)).toBe(name)
  })

  it('groups the packs by their mode', () => {
    expect(packsByMode.map((m) => [m.key, m.packs.map((p) => p.key)])).toEqual([
      ['balanced', ['classic']],
      ['careful', ['mission-control', 'deep-sea']],
      ['quick', ['skybound', 'shipmates']],
      ['experimental', ['arcade', 'quest-party']],
    ])
  })
})

describe('randomTeamName', () => {
  it('draws one adjective and one noun, once when there is no previous name', () => {
    let draws = 0
    const random = () => (draws++ === 0 ? 0 : 0.999)
    expect(randomTeamName('', random)).toBe(`Quiet Cartographers`)
    expect(draws).toBe(2)
  })

  it('never returns the previous name, drawing again until it differs', () => {
    const sequence = [0, 0, 0, 0, 0.1, 0.5]
    let at = 0
    expect(randomTeamName('Quiet Signal', () => sequence[at++]!)).toBe('Night Ledger')
    for (let i = 0; i < 500; i++) {
      const name = randomTeamName('Quiet Signal')
      expect(name).not.toBe('Quiet Signal')
      const [adjective, noun, ...rest] = name.split(' ')
      expect(rest).toEqual([])
      expect(teamNameAdjectives).toContain(adjective)
      expect(teamNameNouns).toContain(noun)
    }
  })
})
