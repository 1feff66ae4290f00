// Browser tests: each file starts its own stand-in runtime and Chromium, so files may run side by side.
import { defineConfig } from 'vitest/config'

export default defineConfig({
  test: {
    root: new URL('.', import.meta.url).pathname,
    include: ['**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 90_000,
    // Generous waits: a loaded 2-core machine may take seconds to load a page.
    expect: { poll: { timeout: 20_000, interval: 50 } },
    maxWorkers: 2,
    minWorkers: 1,
  },
})
