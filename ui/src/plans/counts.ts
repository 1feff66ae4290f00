// "1 plan", "2 plans": a count with its noun, singular for exactly one.
export function countOf(n: number, singular: string, plural = `${singular}s`): string {
  return `${n} ${n === 1 ? singular : plural}`
}
