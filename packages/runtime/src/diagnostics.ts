// The runtime's own lines on its standard output and error. Each carries the program's name,
// since they are read mixed with others' (the desktop relays them into its own log).
const prefix = 'corvane-runtime: '

// Something went wrong, or a start-up cannot go on.
export function report(line: string): void {
  process.stderr.write(`${prefix}${line}\n`)
}

// Progress a caller waits for (the address it listens on, a stop).
export function announce(line: string): void {
  process.stdout.write(`${prefix}${line}\n`)
}

// An error as one line: its message (a thrown value that is not an Error, as text).
export function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}
