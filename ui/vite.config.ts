import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

export default defineConfig({
  plugins: [vue(), tailwindcss()],
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // The page icon and the sprite sheets stay files of their own (the sheets are shared by every
    // avatar of a role and looked up by URL); small fonts still go into the stylesheet.
    assetsInlineLimit: (file) =>
      file.endsWith('/corvane-icon.svg') || /\/assets\/atlases\/[^/]+\.png$/.test(file) ? false : undefined,
    rollupOptions: {
      output: {
        // Names the desktop's embedded table keys on: {name}-{8 characters of [A-Za-z0-9_-]}.
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
        hashCharacters: 'base64',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'tests/unit/**/*.test.ts'],
    // Only a hang ends a test: a mount that takes 30 ms alone may take seconds on a busy machine.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
})
