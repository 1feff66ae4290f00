import { beforeEach, describe, expect, it } from 'vitest'
import { useCrewNames, useCrewSettings } from '../../src/crew/preferences'

const stored = () => ({
  pack: localStorage.getItem('corvane.pack'),
  mode: localStorage.getItem('corvane.mode'),
  teamName: localStorage.getItem('corvane.teamName'),
  userName: localStorage.getItem('corvane.userName'),
  onboarded: localStorage.getItem('corvane.onboarded'),
})

/** What another window's write looks like to this page. */
function writeFromAnotherWindow(key: string | null, value: string | null) {
  if (key === null) localStorage.clear()
  else if (value === null) localStorage.removeItem(key)
  else localStorage.setItem(key, value)
  window.dispatchEvent(new StorageEvent('storage', { key, newValue: value, storageArea: localStorage }))
}

beforeEach(() => localStorage.clear())

describe('crew preferences', () => {
  it('writes all five defaults on a first visit', () => {
    const crew = useCrewSettings()
    expect(stored()).toEqual({ pack: 'classic', mode: 'balanced', teamName: '', userName: '', onboarded: 'false' })
    expect(crew.pack.value.key).toBe('classic')
    expect(crew.theme.value).toBe('studio')
    expect(crew.mode.value.key).toBe('balanced')
    expect(crew.onboarded.value).toBe(false)
  })

  it('writes a change at once, so a navigation in the same step reads it', () => {
    const crew = useCrewSettings()
    crew.onboarded.value = true
    expect(localStorage.getItem('corvane.onboarded')).toBe('true')
    crew.userName.value = '  Ada '
    crew.userName.value = '  Ada Lovelace '
    expect(localStorage.getItem('corvane.userName')).toBe('  Ada Lovelace ')
  })

  it('keeps two bindings of one key in step, also for another window\'s writes', () => {
    const a = useCrewSettings()
    const b = useCrewSettings()
    a.teamName.value = 'Night Owls'
    expect(b.teamName.value).toBe('Night Owls')

    writeFromAnotherWindow('corvane.teamName', 'Iron Tide')
    expect(a.teamName.value).toBe('Iron Tide')
    expect(b.teamName.value).toBe('Iron Tide')
    writeFromAnotherWindow('corvane.pack', 'arcade')
    expect(b.theme.value).toBe('arcade')
  })

  it('returns every value to its default when another window clears storage', () => {
    const crew = useCrewSettings()
    crew.choosePack('deep-sea')
    crew.onboarded.value = true
    writeFromAnotherWindow(null, null)
    expect(crew.packKey.value).toBe('classic')
    expect(crew.onboarded.value).toBe(false)
    expect(stored()).toEqual({ pack: 'classic', mode: 'balanced', teamName: '', userName: '', onboarded: 'false' })
  })

  it('shows the first pack and mode for unknown stored keys and keeps their text', () => {
    localStorage.setItem('corvane.pack', 'retro-wave')
    localStorage.setItem('corvane.mode', 'reckless')
    const crew = useCrewSettings()
    expect(crew.pack.value.key).toBe('classic')
    expect(crew.mode.value.key).toBe('balanced')
    expect(crew.displayName('FB')).toBe('Yuki')
    expect(localStorage.getItem('corvane.pack')).toBe('retro-wave')
    expect(localStorage.getItem('corvane.mode')).toBe('reckless')
  })

  it('moves pack and mode together, and ignores a key that names no pack', () => {
    const crew = useCrewSettings()
    crew.choosePack('arcade')
    expect([crew.packKey.value, crew.modeKey.value]).toEqual(['arcade', 'experimental'])
    expect(stored()).toMatchObject({ pack: 'arcade', mode: 'experimental' })
    crew.choosePack('no-such-pack')
    expect([crew.packKey.value, crew.modeKey.value]).toEqual(['arcade', 'experimental'])
    crew.choosePack('deep-sea')
    expect(crew.mode.value.title).toBe('Careful')
    expect(crew.displayName('FB')).toBe('Milo')
  })

  it('reads only "true" as onboarded and leaves other text alone', () => {
    localStorage.setItem('corvane.onboarded', 'yes')
    expect(useCrewSettings().onboarded.value).toBe(false)
    expect(localStorage.getItem('corvane.onboarded')).toBe('yes')
  })

  it('names the crew through useCrewNames', () => {
    const names = useCrewNames()
    useCrewSettings().choosePack('shipmates')
    expect(names.key.value).toBe('shipmates')
    expect(names.pack.value.label).toBe('Shipmates')
    expect(names.displayName('Quality')).toBe('Anika')
  })
})
