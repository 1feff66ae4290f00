// Which reads the user asked for. Reads started while `asUserRead` runs its function (a Retry
// or Refresh button's handler, a token check) supersede the read of their key in flight;
// every other read is routine and waits its turn (readCoalescer.ts). Reads begin
// synchronously, so the mark covers exactly the reads the handler starts.
let depth = 0

export function asUserRead<R>(start: () => R): R {
  depth += 1
  try {
    return start()
  } finally {
    depth -= 1
  }
}

export const userReadActive = () => depth > 0
