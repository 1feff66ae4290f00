import { join } from 'node:path'
import tailwindcss from '@tailwindcss/vite'
import vue from '@vitejs/plugin-vue'
import { build } from 'vite'
const [name, mode] = process.argv.slice(2)
const t = Date.now()
await build({
  configFile: false, logLevel: 'silent',
  root: join(process.cwd(), 'tests/browser/fixtures', name),
  plugins: [vue(), tailwindcss()],
  build: { outDir: `/tmp/w10s/out-${name}-${mode}`, emptyOutDir: true, minify: mode !== 'fast' ? 'esbuild' : false, reportCompressedSize: mode !== 'fast',
    rollupOptions: mode === 'ext' ? { external: [/^mermaid/] } : {} },
})
const u = process.cpuUsage()
console.log(name, mode, 'wall', Date.now() - t, 'cpu', Math.round((u.user + u.system) / 1000))
