// With --apply, the build phase leaves the crew's sample work in the target
// folder under crew/<plan>/, so the preview has something to show. Existing
// files are never overwritten.
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { messageOf, report } from '../diagnostics.js'
import type { Plan } from '../state/model.js'

export class CrewWorkspace {
  constructor(private readonly targetRoot: string) {}

  async write(plan: Plan): Promise<void> {
    const dir = join(this.targetRoot, 'crew', folderName(plan))
    try {
      await mkdir(dir, { recursive: true })
      for (const [name, text] of Object.entries(files(plan))) {
        await writeFile(join(dir, name), text, { flag: 'wx' }).catch((err: NodeJS.ErrnoException) => {
          if (err.code !== 'EEXIST') throw err
        })
      }
    } catch (err) {
      report(`cannot write the crew's work to ${dir}: ${messageOf(err)}`)
    }
  }
}

function folderName(plan: Plan): string {
  const slug = plan.title.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 28).replace(/-+$/, '')
  return [plan.plan_id.toLowerCase(), slug].filter((s) => s !== '').join('-')
}

const escapeHtml = (s: string) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`)

function files(plan: Plan): Record<string, string> {
  const title = escapeHtml(plan.title)
  return {
    'index.html': `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>${title}</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 3rem auto; max-width: 40rem; color: #1d1c25; }
  .card { border: 1px solid #ddd; border-radius: 8px; padding: 1rem 1.25rem; }
  button { font: inherit; padding: .4rem .9rem; }
</style>
</head>
<body>
<h1>${title}</h1>
<p class="card">Sample page built by the simulated crew for ${plan.plan_id}.</p>
<button id="count">clicked 0 times</button>
<script>
  let n = 0
  document.getElementById('count').addEventListener('click', (e) => { e.target.textContent = 'clicked ' + ++n + ' times' })
</script>
</body>
</html>
`,
    'README.md': `# ${plan.title}\n\nBuilt by the simulated crew for **${plan.plan_id}**.\n\n- \`index.html\` — the page\n- \`check.js\` — a quick check (run it from the preview)\n- \`flow.mmd\` — the plan's phases\n`,
    'check.js': `const checks = ['page renders', 'button counts', 'title matches']\nfor (const c of checks) console.log('ok -', c)\nconsole.log('${plan.plan_id}: ' + checks.length + ' checks passed')\n`,
    'flow.mmd': `graph LR\n  ${plan.phases.join(' --> ')}\n`,
  }
}
