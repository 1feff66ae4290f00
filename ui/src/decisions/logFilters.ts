// The decision log's two filters: an empty value lets every row through.

/** Distinct values in order of first appearance; a chosen value that is no longer among them stays
 *  at the end, so the select keeps showing it (with no rows) instead of jumping back to "all". */
export function filterOptions(values: readonly string[], chosen: string): string[] {
  const distinct = [...new Set(values)]
  return chosen && !distinct.includes(chosen) ? [...distinct, chosen] : distinct
}

export function passesFilters(row: { phase: string; deciding_role: string }, phase: string, role: string): boolean {
  return (phase === '' || row.phase === phase) && (role === '' || row.deciding_role === role)
}
