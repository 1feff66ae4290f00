// Team names of two words, one from each list.

export const teamNameAdjectives = [
  'Quiet', 'Night', 'North', 'Paper', 'Iron', 'Slow', 'Amber', 'Second', 'Plain', 'Clear', 'Low', 'Steady',
] as const
export const teamNameNouns = [
  'Signal', 'Owls', 'Harbor', 'Lantern', 'Compass', 'Orbit', 'Ledger', 'Current', 'Meridian', 'Anvil', 'Tide', 'Cartographers',
] as const

function pick<T>(list: readonly T[], random: () => number): T {
  return list[Math.floor(random() * list.length)]!
}

/** A uniformly drawn "<adjective> <noun>" that differs from the previous name. */
export function randomTeamName(previous = '', random: () => number = Math.random): string {
  let candidate = previous
  while (candidate === previous) candidate = `${pick(teamNameAdjectives, random)} ${pick(teamNameNouns, random)}`
  return candidate
}
