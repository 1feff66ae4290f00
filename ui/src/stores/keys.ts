// Project scope and the resource and mutation keys built on it. A key carries the type of the
// value stored under it, so a read through a key needs no cast.
import type {
  DecisionDetail,
  DecisionSummary,
  GenerateResult,
  HaltNotice,
  LaunchChecks,
  OkAnswer,
  PlanDetail,
  PlanSummary,
  ProviderStatus,
  RuntimeStatus,
  SystemResources,
  TargetFileContent,
  TargetListing,
  TargetRunResult,
} from '../api/records'
import { randomUuid } from '../ids/randomUuid'
import { readCommand } from './commandGrammar'

declare const valueType: unique symbol
declare const resultType: unique symbol

/** The key of a resource whose confirmed value is a T. At run time it is the key text. */
export type ResourceKey<T> = string & { readonly [valueType]: T }
/** The key of a mutation whose result is an R. At run time it is the key text. */
export type MutationKey<R> = string & { readonly [resultType]: R }

/** The value type a resource key carries. */
export type ValueOf<K> = K extends ResourceKey<infer T> ? T : never

const resourceKey = <T>(text: string) => text as ResourceKey<T>
const mutationKey = <R>(text: string) => text as MutationKey<R>

export function newProjectScope(generator: () => string = randomUuid): string {
  return `document:${generator().toLowerCase()}`
}

export function normalizeTargetPath(path: string): string {
  return path.replace(/\\/g, '/').replace(/^\.\//, '').replace(/\/{2,}/g, '/')
}

export const resourceKeys = {
  status: (s: string) => resourceKey<RuntimeStatus>(`${s}:status`),
  plans: (s: string) => resourceKey<PlanSummary[]>(`${s}:plans`),
  decisions: (s: string) => resourceKey<DecisionSummary[]>(`${s}:decisions`),
  halts: (s: string) => resourceKey<HaltNotice[]>(`${s}:halts`),
  plan: (s: string, id: string) => resourceKey<PlanDetail>(`${s}:plan:${id}`),
  decision: (s: string, id: string) => resourceKey<DecisionDetail>(`${s}:decision:${id}`),
  systemResources: (s: string) => resourceKey<SystemResources>(`${s}:system:resources`),
  systemProviders: (s: string) => resourceKey<ProviderStatus>(`${s}:system:providers`),
  systemLaunch: (s: string) => resourceKey<LaunchChecks>(`${s}:system:launch`),
  targetList: (s: string) => resourceKey<TargetListing>(`${s}:target:list`),
  targetFile: (s: string, path: string) =>
    resourceKey<TargetFileContent>(`${s}:target:file:${normalizeTargetPath(path)}`),
}

export const mutationKeys = {
  generate: (s: string) => mutationKey<GenerateResult>(`${s}:blueprint:generate`),
  /** Pause and shutdown share this key, so neither starts while the other is pending. */
  orchestratorControl: (s: string) => mutationKey<OkAnswer>(`${s}:orchestrator:control`),
  resume: (s: string, planId: string) => mutationKey<OkAnswer>(`${s}:plan:${planId}:resume`),
  targetRun: (s: string, path: string) =>
    mutationKey<TargetRunResult>(`${s}:target:${normalizeTargetPath(path)}:run`),
}

/**
 * The mutation key a command-bar text would use, or undefined when it starts nothing. The bar is
 * busy while that mutation is pending; it reads the text with the same grammar when it acts.
 */
export function commandMutationKey(
  scope: string,
  text: string,
  focusedHaltPlanId?: string | null,
): MutationKey<unknown> | undefined {
  const intent = readCommand(text, focusedHaltPlanId)
  switch (intent.kind) {
    case 'generate':
      return mutationKeys.generate(scope)
    case 'pause':
    case 'shutdown':
      return mutationKeys.orchestratorControl(scope)
    case 'resume':
      return mutationKeys.resume(scope, intent.planId)
    default:
      return undefined
  }
}
