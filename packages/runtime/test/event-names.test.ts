// The stand-in publishes exactly the named events the web interface listens to.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { describe, it } from 'node:test'
import { tsImport } from 'tsx/esm/api'
import { liveEventNames } from '../src/events/hub.js'

const interfaceEvents = fileURLToPath(new URL('../../../../ui/src/api/liveEvents.ts', import.meta.url))

describe('event names', { skip: !existsSync(interfaceEvents) && 'no ui/ beside the runtime' }, () => {
  it('agree with the interface, in order', async () => {
    const ui = (await tsImport(interfaceEvents, import.meta.url)) as { liveEventNames: readonly string[] }
    assert.deepEqual([...liveEventNames], [...ui.liveEventNames])
  })
})
