// Command-line parsing for the runtime's sub-commands.

export type Command =
  | { kind: 'run'; blueprint: string; target: string | null; allowDirty: boolean; apply: boolean }
  | { kind: 'init'; dir: string; force: boolean }
  | { kind: 'help' }

export type ParseResult = { ok: true; command: Command } | { ok: false; error: string }

export const usage = `usage:
  corvane-runtime run --blueprint <dir> [--target <dir>] [--allow-dirty] [--apply]
  corvane-runtime init <dir> [--force]`

export function parseCommandLine(argv: readonly string[]): ParseResult {
  const [sub, ...rest] = argv
  if (sub === undefined || sub === '--help' || sub === '-h' || sub === 'help') {
    return { ok: true, command: { kind: 'help' } }
  }
  if (sub === 'run') return parseRun(rest)
  if (sub === 'init') return parseInit(rest)
  return { ok: false, error: `unknown command: ${sub}` }
}

function parseRun(args: readonly string[]): ParseResult {
  let blueprint: string | null = null
  let target: string | null = null
  let allowDirty = false
  let apply = false
  for (let i = 0; i < args.length; i++) {
    const arg = args[i]
    if (arg === '--blueprint' || arg === '--target') {
      const value = args[i + 1]
      if (value === undefined) return { ok: false, error: `${arg} needs a value` }
      i++
      if (arg === '--blueprint') blueprint = value
      else target = value
    } else if (arg === '--allow-dirty') {
      allowDirty = true
    } else if (arg === '--apply') {
      apply = true
    } else {
      return { ok: false, error: `unknown argument: ${arg}` }
    }
  }
  if (blueprint === null || blueprint === '') return { ok: false, error: 'run needs --blueprint <dir>' }
  return { ok: true, command: { kind: 'run', blueprint, target: target === '' ? null : target, allowDirty, apply } }
}

function parseInit(args: readonly string[]): ParseResult {
  let dir: string | null = null
  let force = false
  for (const arg of args) {
    if (arg === '--force') force = true
    else if (arg.startsWith('--')) return { ok: false, error: `unknown argument: ${arg}` }
    else if (dir === null) dir = arg
    else return { ok: false, error: `unexpected argument: ${arg}` }
  }
  if (dir === null || dir === '') return { ok: false, error: 'init needs a folder' }
  return { ok: true, command: { kind: 'init', dir, force } }
}
