#!/usr/bin/env node
// corvane-runtime: the stand-in runtime's entry point.
import { initBlueprint } from './blueprint/init.js'
import { parseCommandLine, usage } from './cli.js'
import { configFromEnv } from './config.js'
import { Runtime, StartError } from './runtime.js'
import { StorageError } from './state/storage-error.js'

async function main(argv: string[]): Promise<number> {
  const parsed = parseCommandLine(argv)
  if (!parsed.ok) {
    process.stderr.write(`corvane-runtime: ${parsed.error}\n${usage}\n`)
    return 2
  }
  const command = parsed.command
  if (command.kind === 'help') {
    process.stdout.write(`${usage}\n`)
    return 0
  }
  if (command.kind === 'init') {
    const result = await initBlueprint(command.dir, command.force)
    if (!result.ok) {
      process.stderr.write(`corvane-runtime: ${result.error}\n`)
      return 1
    }
    process.stdout.write(`corvane-runtime: blueprint ready at ${result.root}\n`)
    return 0
  }
  const config = configFromEnv(command, process.env)
  if (!config.ok) {
    process.stderr.write(`corvane-runtime: ${config.error}\n`)
    return 2
  }
  const runtime = new Runtime(config.config)
  // Listened for from the outset: a stop asked for during start-up ends the runtime cleanly
  // once it has started, instead of killing it midway.
  let stopAsked: string | null = null
  let askStop = (why: string) => void (stopAsked ??= why)
  process.once('SIGTERM', () => askStop('SIGTERM'))
  process.once('SIGINT', () => askStop('SIGINT'))
  let port: number
  try {
    port = await runtime.start()
  } catch (err) {
    const told = err instanceof StartError || err instanceof StorageError
    process.stderr.write(`corvane-runtime: ${told ? '' : 'cannot start: '}${(err as Error).message}\n`)
    await runtime.stop().catch(() => undefined)
    return 1
  }
  process.stdout.write(`corvane-runtime: listening on http://${config.config.host}:${port}/\n`)
  return new Promise((done) => {
    askStop = (why: string) => {
      process.stdout.write(`corvane-runtime: ${why}, stopping\n`)
      runtime.stop().then(() => done(0), () => done(1))
    }
    runtime.onExitRequest = () => askStop('shutdown requested')
    if (stopAsked !== null) askStop(stopAsked)
  })
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (err: unknown) => {
    process.stderr.write(`corvane-runtime: ${String(err)}\n`)
    process.exit(1)
  },
)
