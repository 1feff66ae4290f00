// The crew preferences the browser keeps: pack, mode, team and user names, onboarding flag.
import { computed } from 'vue'
import { crewPacks, defaultModeKey, defaultPackKey, findPack, workModes, type CrewPack, type WorkMode } from './packs'
import { principalReviewer, roleAtlas } from './roles'
import { flagCodec, storedValue, textCodec } from './storedValue'

export const crewStorageKeys = {
  pack: 'corvane.pack',
  mode: 'corvane.mode',
  teamName: 'corvane.teamName',
  userName: 'corvane.userName',
  onboarded: 'corvane.onboarded',
} as const

export interface ModeWithPacks extends WorkMode {
  packs: CrewPack[]
}

export const packsByMode: readonly ModeWithPacks[] = workModes.map((mode) => ({
  ...mode,
  packs: crewPacks.filter((p) => p.mode === mode.key),
}))

/** A role's name under a pack: Tobrel is always Tobrel; roles without an atlas keep their id. */
export function packDisplayName(pack: CrewPack, roleId: string): string {
  if (roleId === principalReviewer.id) return principalReviewer.id
  const atlas = roleAtlas(roleId)
  return atlas && atlas !== 'tobrel' ? pack.names[atlas] : roleId
}

export function useCrewSettings() {
  const packKey = storedValue(crewStorageKeys.pack, defaultPackKey, textCodec)
  const modeKey = storedValue(crewStorageKeys.mode, defaultModeKey, textCodec)
  const teamName = storedValue(crewStorageKeys.teamName, '', textCodec)
  const userName = storedValue(crewStorageKeys.userName, '', textCodec)
  const onboarded = storedValue(crewStorageKeys.onboarded, false, flagCodec)

  const pack = computed(() => findPack(packKey.value) ?? crewPacks[0]!)
  const theme = computed(() => pack.value.theme)
  const mode = computed(() => workModes.find((m) => m.key === modeKey.value) ?? workModes[0]!)

  /** The only way to change the mode: choosing a pack brings its mode along. */
  const choosePack = (key: string) => {
    const chosen = findPack(key)
    if (!chosen) return
    packKey.value = chosen.key
    modeKey.value = chosen.mode
  }
  const displayName = (roleId: string) => packDisplayName(pack.value, roleId)

  return {
    packKey,
    pack,
    theme,
    modeKey,
    mode,
    teamName,
    userName,
    onboarded,
    choosePack,
    displayName,
    packsByMode: computed(() => packsByMode),
  }
}

export function useCrewNames() {
  const { packKey, pack, displayName } = useCrewSettings()
  return { key: packKey, pack, displayName }
}
