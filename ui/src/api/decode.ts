// Strict decoder combinators. A decoder returns the decoded value or INVALID;
// record types are inferred from the decoders so the two cannot drift apart.

export const INVALID: unique symbol = Symbol('invalid')
export type Invalid = typeof INVALID
export type Decoder<T> = (value: unknown) => T | Invalid
export type Infer<D> = D extends Decoder<infer T> ? T : never

const OMIT: unique symbol = Symbol('omit')

/** How one member of a record is read; `Omittable` marks members that may be left out. */
export interface Field<T, Omittable extends boolean> {
  readonly omittable: Omittable
  read(present: boolean, value: unknown): T | Invalid | typeof OMIT
}

export const text: Decoder<string> = (v) => (typeof v === 'string' ? v : INVALID)
export const number: Decoder<number> = (v) =>
  typeof v === 'number' && Number.isFinite(v) ? v : INVALID
export const integer: Decoder<number> = (v) =>
  typeof v === 'number' && Number.isInteger(v) ? v : INVALID
export const flag: Decoder<boolean> = (v) => (typeof v === 'boolean' ? v : INVALID)

export function literal<const L extends string | number | boolean>(expected: L): Decoder<L> {
  return (v) => (v === expected ? expected : INVALID)
}

export function oneOf<const V extends readonly string[]>(values: V): Decoder<V[number]> {
  return (v) => (typeof v === 'string' && values.includes(v) ? (v as V[number]) : INVALID)
}

export function nullable<T>(inner: Decoder<T>): Decoder<T | null> {
  return (v) => (v === null ? null : inner(v))
}

export function listOf<T>(inner: Decoder<T>): Decoder<T[]> {
  return (v) => {
    if (!Array.isArray(v)) return INVALID
    const out: T[] = []
    for (const element of v) {
      const decoded = inner(element)
      if (decoded === INVALID) return INVALID
      out.push(decoded)
    }
    return out
  }
}

export function anyOf<A, B>(first: Decoder<A>, second: Decoder<B>): Decoder<A | B> {
  return (v) => {
    const a = first(v)
    return a === INVALID ? second(v) : a
  }
}

export function map<T, U>(inner: Decoder<T>, fn: (value: T) => U): Decoder<U> {
  return (v) => {
    const decoded = inner(v)
    return decoded === INVALID ? INVALID : fn(decoded)
  }
}

/** Absent stays absent; present must decode (null included). */
export function optional<T>(inner: Decoder<T>): Field<T, true> {
  return {
    omittable: true,
    read: (present, v) => (present ? inner(v) : OMIT),
  }
}

/** Absent decodes as `fallback`; present must decode. */
export function absentAs<T, F>(inner: Decoder<T>, fallback: F): Field<T | F, false> {
  return {
    omittable: false,
    read: (present, v) => (present ? inner(v) : fallback),
  }
}

/** Taken over only when it decodes; anything else is left out without failing. */
export function keptIf<T>(inner: Decoder<T>): Field<T, true> {
  return {
    omittable: true,
    read: (present, v) => {
      if (!present) return OMIT
      const decoded = inner(v)
      return decoded === INVALID ? OMIT : decoded
    },
  }
}

type Shape = Record<string, Decoder<unknown> | Field<unknown, boolean>>
type MemberType<M> =
  M extends Field<infer T, boolean> ? T : M extends Decoder<infer T> ? T : never
type OmittableKeys<S> = {
  [K in keyof S]: S[K] extends Field<unknown, true> ? K : never
}[keyof S]
type Simplify<T> = { [K in keyof T]: T[K] } & {}
export type RecordOf<S extends Shape> = Simplify<
  { [K in Exclude<keyof S, OmittableKeys<S>>]: MemberType<S[K]> } & {
    [K in OmittableKeys<S>]?: MemberType<S[K]>
  }
>

export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/** A fresh record holding only the listed members; unlisted members are dropped. */
export function record<S extends Shape>(shape: S): Decoder<RecordOf<S>> {
  const entries = Object.entries(shape)
  return (v) => {
    if (!isPlainObject(v)) return INVALID
    const out: Record<string, unknown> = {}
    for (const [key, member] of entries) {
      const present = Object.prototype.hasOwnProperty.call(v, key) && v[key] !== undefined
      const raw = present ? v[key] : undefined
      const decoded =
        typeof member === 'function'
          ? present
            ? member(raw)
            : INVALID
          : member.read(present, raw)
      if (decoded === INVALID) return INVALID
      if (decoded !== OMIT) out[key] = decoded
    }
    return out as RecordOf<S>
  }
}
