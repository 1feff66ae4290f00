// The CI capability: one text held in memory for the life of the page and shared by every
// CI screen. It is never written to storage, so a reload forgets it.
let capability = ''

export function getCiCapability(): string {
  return capability
}

/** Stores the text trimmed; an empty text clears it. */
export function setCiCapability(text: string): void {
  capability = text.trim()
}
