#!/usr/bin/env node
// corvane-runtime: the stand-in runtime's entry point.
import { initBlueprint } from './blueprint/init.js'
import { parseCommandLine, usage } from './cli.js'
import { configFromEnv } from './config.js'
import { announce, messageOf, report } from './diagnostics.js'
import { Runtime, StartError } from './runtime.js'
import { StorageError } from './state/storage-error.js'

async function main(argv: string[]): Promise<number> {
  const parsed = parseCommandLine(argv)
  if (!parsed.ok) {
    report(`${parsed.error}\n${usage}`)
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
      report(result.error)
      return 1
    }
    announce(`blueprint ready at ${result.root}`)
    return 0
  }
  const config = configFromEnv(command, process.env)
  if (!config.ok) {
    report(config.error)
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
    report(`${told ? '' : 'cannot start: '}${messageOf(err)}`)
    await runtime.stop().catch(() => undefined)
    return 1
  }
  announce(`listening on http://${config.config.host}:${port}/`)
  return new Promise((done) => {
    askStop = (why: string) => {
      announce(`${why}, stopping`)
      // stop() logs what failed on the way and ends everything else all the same.
      runtime.stop().then(() => done(0), () => done(1))
    }
    runtime.onExitRequest = () => askStop('shutdown requested')
    if (stopAsked !== null) askStop(stopAsked)
  })
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (err: unknown) => {
    report(messageOf(err))
    process.exit(1)
  },
)
