#!/usr/bin/env node
// corvane-runtime: the stand-in runtime's entry point.
import { initBlueprint } from './blueprint/init.js'
import { parseCommandLine, usage } from './cli.js'
import { configFromEnv } from './config.js'
import { Runtime } from './runtime.js'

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
  let port: number
  try {
    port = await runtime.start()
  } catch (err) {
    process.stderr.write(`corvane-runtime: cannot start on ${config.config.host}:${config.config.port}: ${(err as Error).message}\n`)
    await runtime.stop()
    return 1
  }
  process.stdout.write(`corvane-runtime: listening on http://${config.config.host}:${port}/\n`)
  return new Promise((done) => {
    const end = (signal: string) => {
      process.stdout.write(`corvane-runtime: ${signal}, stopping\n`)
      runtime.stop().then(() => done(0), () => done(1))
    }
    process.once('SIGTERM', () => end('SIGTERM'))
    process.once('SIGINT', () => end('SIGINT'))
    runtime.onExitRequest = () => end('shutdown requested')
  })
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (err: unknown) => {
    process.stderr.write(`corvane-runtime: ${String(err)}\n`)
    process.exit(1)
  },
)
