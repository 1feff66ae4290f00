// The models indicator in words: the active provider, what else is available, the tooltip.
import type { ProviderStatus } from '../api/records'

export function activeProviderText({ active }: ProviderStatus): string {
  if (!active) return 'unknown'
  return active.model ? `${active.provider} · ${active.model}` : active.provider
}

export function availableProvidersText({ providers }: ProviderStatus): string {
  const ids = providers.filter((p) => p.available).map((p) => p.id)
  return ` (${ids.length} available${ids.length > 0 ? `: ${ids.join(', ')}` : ''}) `
}

export function providersTooltip({ providers }: ProviderStatus): string {
  return providers.map((p) => `${p.label} ${p.available ? '✓' : '✗'} (${p.detail})`).join('\n')
}
