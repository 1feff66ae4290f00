// The plan id comes from the address. "." and ".." (plain or percent-encoded) would change the
// path of the read into another resource, so they are not plan ids and nothing is read for them.

export const notAPlanText = 'This address is not a plan: "." and ".." are not plan ids.'

export function isPlanId(id: string): boolean {
  let decoded = id
  try {
    decoded = decodeURIComponent(id)
  } catch {
    // Not percent-encoded text; the raw form is checked.
  }
  return ![id, decoded].some((s) => s === '.' || s === '..')
}
