// A file of the blueprint that could not be written, said in the user's words: the answer to
// the request that needed it, and the reason a start-up stops.
export class StorageError extends Error {
  constructor(
    readonly path: string,
    readonly code: string | undefined,
    readonly reason: string,
  ) {
    super(`${reason}: cannot write ${path}${code ? ` (${code})` : ''}`)
  }

  static from(path: string, err: unknown): StorageError {
    if (err instanceof StorageError) return err
    const code = (err as NodeJS.ErrnoException | null)?.code
    return new StorageError(path, code, reasonOf(code))
  }

  // 507 tells a client that space, not the request, was wanting.
  get status(): number {
    return this.code === 'ENOSPC' || this.code === 'EDQUOT' ? 507 : 500
  }
}

function reasonOf(code: string | undefined): string {
  switch (code) {
    case 'ENOSPC':
    case 'EDQUOT':
      return 'the blueprint folder is full'
    case 'EROFS':
      return 'the blueprint folder is read-only'
    case 'EACCES':
    case 'EPERM':
      return 'the blueprint folder may not be written'
    default:
      return 'the blueprint folder cannot be written'
  }
}
