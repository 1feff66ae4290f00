// The runtime client: one method per runtime operation, each on a relative path of the page's origin.
import type { Decoder } from './decode'
import {
  decodeDecisionDetail,
  decodeDecisionList,
  decodeGenerateResult,
  decodeHaltList,
  decodeLaunchChecks,
  decodeOkAnswer,
  decodePauseAnswer,
  decodePlanDetail,
  decodePlanList,
  decodeProviderStatus,
  decodeRuntimeStatus,
  decodeSystemResources,
  decodeTargetFileContent,
  decodeTargetListing,
  decodeTargetRunResult,
} from './records'
import type { Operation } from './errors'
import { actionTimeoutMs, longActionTimeoutMs, requestJson } from './request'

const get = <T>(operation: Operation, url: string, decoder: Decoder<T>) =>
  requestJson(operation, url, decoder)

const post = <T>(
  operation: Operation,
  url: string,
  decoder: Decoder<T>,
  body: object = {},
  timeoutMs = actionTimeoutMs,
) =>
  requestJson(operation, url, decoder, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    timeoutMs,
  })

const enc = encodeURIComponent

export const runtimeApi = {
  status: () => get('status', '/status', decodeRuntimeStatus),
  plans: () => get('plans', '/plans', decodePlanList),
  plan: (id: string) => get('plan', `/plans/${enc(id)}`, decodePlanDetail),
  decisions: (limit = 200) =>
    get('decisions', `/decisions?limit=${String(Math.trunc(limit))}`, decodeDecisionList),
  decision: (id: string) => get('decision', `/decisions/${enc(id)}`, decodeDecisionDetail),
  halts: () => get('halts', '/halts', decodeHaltList),
  pause: () => post('pause', '/pause', decodePauseAnswer),
  resume: (planId: string, input?: string) =>
    post('resume', `/resume/${enc(planId)}`, decodeOkAnswer, input === undefined ? {} : { input }),
  shutdown: () => post('shutdown', '/shutdown', decodeOkAnswer),
  targetFiles: () => get('target-list', '/target/files', decodeTargetListing),
  targetFile: (path: string) =>
    get('target-file', `/target/file?path=${enc(path)}`, decodeTargetFileContent),
  targetRun: (path: string) =>
    post('target-run', '/target/run', decodeTargetRunResult, { path }, longActionTimeoutMs),
  systemResources: () => get('system-resources', '/system/resources', decodeSystemResources),
  systemProviders: () => get('system-providers', '/system/providers', decodeProviderStatus),
  systemLaunch: () => get('system-launch', '/system/launch', decodeLaunchChecks),
  generateBlueprint: (idea: string) =>
    post('generate', '/blueprint/generate', decodeGenerateResult, { idea }, longActionTimeoutMs),
}

export type RuntimeClient = typeof runtimeApi
