// The CI capability: a random secret made at start and written owner-only to
// <blueprint>/.corvane/ci-capability. CI POST requests must present it.
import { randomBytes } from 'node:crypto'
import { chmod } from 'node:fs/promises'
import { removeLeftoverTemps, writeFileAtomic } from '../state/atomic-file.js'

export async function createCiCapability(file: string): Promise<string> {
  await removeLeftoverTemps(file)
  const secret = randomBytes(32).toString('base64url')
  await writeFileAtomic(file, `${secret}\n`, 0o600)
  // The mode of a new file is masked by the umask; make sure it is 0600.
  await chmod(file, 0o600)
  return secret
}
