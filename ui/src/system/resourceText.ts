// The computer's load in words; the runtime's numbers are shown exactly as sent.
import type { SystemResources } from '../api/records'

export interface GaugeParts {
  cpu: string
  cpuTooltip: string
  mem: string
  /** Empty when the runtime reports no GPU. */
  gpu: string
}

export function gaugeParts(value: SystemResources): GaugeParts {
  const { gpu } = value
  let gpuText = ''
  if (gpu) {
    gpuText = ` GPU ${gpu.name}`
    if (gpu.memTotalMb !== undefined) gpuText += ` ${gpu.memUsedMb ?? 0}/${gpu.memTotalMb} MB`
  }
  return {
    cpu: ` CPU ${value.cpuPct}% `,
    cpuTooltip: `load ${value.loadavg.map((n) => n.toFixed(2)).join(' ')}`,
    mem: ` MEM ${value.memUsedMb}/${value.memTotalMb} MB `,
    gpu: gpuText,
  }
}
