// Scripted runs that print figures (never part of `npm test`).
import { defineConfig } from 'vitest/config'

export default defineConfig({
  test: {
    root: new URL('.', import.meta.url).pathname,
    include: ['**/*.bench.ts'],
    environment: 'happy-dom',
    testTimeout: 120_000,
  },
})
