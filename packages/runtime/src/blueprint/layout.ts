// Where a blueprint keeps its files. Everything the runtime writes lives under
// <blueprint>/.corvane/ so a restart on the same folder carries on.
import { join } from 'node:path'

export interface BlueprintLayout {
  root: string
  manifest: string
  stateDir: string
  stateFile: string
  haltsDir: string
  ciCapability: string
  ciDir: string
  // Process groups of the steps and target runs in flight.
  processGroups: string
  // Held by the one runtime that works on this blueprint.
  lock: string
}

export function blueprintLayout(root: string): BlueprintLayout {
  const stateDir = join(root, '.corvane')
  return {
    root,
    manifest: join(root, 'blueprint.yaml'),
    stateDir,
    stateFile: join(stateDir, 'state.json'),
    haltsDir: join(stateDir, 'halts'),
    ciCapability: join(stateDir, 'ci-capability'),
    ciDir: join(stateDir, 'ci'),
    processGroups: join(stateDir, 'process-groups.json'),
    lock: join(stateDir, 'runtime.lock'),
  }
}
