// Project scope and the resource and mutation keys built on it.

function randomUuid(): string {
  const c = globalThis.crypto
  // randomUUID exists only in secure contexts; a plain-http remote page still needs a scope.
  if (typeof c?.randomUUID === 'function') return c.randomUUID()
  const bytes = new Uint8Array(16)
  c.getRandomValues(bytes)
  bytes[6] = (bytes[6]! & 0x0f) | 0x40
  bytes[8] = (bytes[8]! & 0x3f) | 0x80
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

export function newProjectScope(generator: () => string = randomUuid): string {
  return `document:${generator().toLowerCase()}`
}

export function normalizeTargetPath(path: string): string {
  return path.replace(/\\/g, '/').replace(/^\.\//, '').replace(/\/{2,}/g, '/')
}

export const resourceKeys = {
  status: (s: string) => `${s}:status`,
  plans: (s: string) => `${s}:plans`,
  decisions: (s: string) => `${s}:decisions`,
  halts: (s: string) => `${s}:halts`,
  plan: (s: string, id: string) => `${s}:plan:${id}`,
  decision: (s: string, id: string) => `${s}:decision:${id}`,
  systemResources: (s: string) => `${s}:system:resources`,
  systemProviders: (s: string) => `${s}:system:providers`,
  systemLaunch: (s: string) => `${s}:system:launch`,
  targetList: (s: string) => `${s}:target:list`,
  targetFile: (s: string, path: string) => `${s}:target:file:${normalizeTargetPath(path)}`,
}

export const mutationKeys = {
  generate: (s: string) => `${s}:blueprint:generate`,
  orchestratorControl: (s: string) => `${s}:orchestrator:control`,
  resume: (s: string, planId: string) => `${s}:plan:${planId}:resume`,
  targetRun: (s: string, path: string) => `${s}:target:${normalizeTargetPath(path)}:run`,
}

/** The mutation key a command-bar text would use, or undefined when it starts nothing. */
export function commandMutationKey(
  scope: string,
  text: string,
  focusedHaltPlanId?: string | null,
): string | undefined {
  const trimmed = text.trim()
  if (!trimmed.startsWith('/')) return mutationKeys.generate(scope)
  const rest = trimmed.slice(1)
  const match = /^(\S*)\s*(\S*)/.exec(rest)
  const word = (match?.[1] ?? '').toLowerCase()
  const argument = match?.[2] ?? ''
  switch (word) {
    case 'pause':
    case 'shutdown':
      return mutationKeys.orchestratorControl(scope)
    case 'resume':
      return argument.toUpperCase().startsWith('EP-')
        ? mutationKeys.resume(scope, argument.toUpperCase())
        : undefined
    case 'approve':
      return focusedHaltPlanId ? mutationKeys.resume(scope, focusedHaltPlanId) : undefined
    default:
      return undefined
  }
}
