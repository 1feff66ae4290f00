// Browser tests: each file starts its own stand-in runtime and Chromium, so files may run side by
// side. The fixture pages are built once, before any file runs. Tests wait for states, each wait
// with the harness's generous deadline (expect.poll and every Playwright action alike); the
// limits below only stop a test that hangs.
import { defineConfig } from 'vitest/config'

export default defineConfig({
  test: {
    root: new URL('.', import.meta.url).pathname,
    include: ['**/*.test.ts'],
    globalSetup: ['./fixtures/build.ts'],
    environment: 'node',
    testTimeout: 600_000,
    hookTimeout: 300_000,
    expect: { poll: { timeout: 120_000, interval: 50 } },
    maxWorkers: 2,
    minWorkers: 1,
  },
})
