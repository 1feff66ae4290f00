// Which sprite sheets are decoded. A 3200x2000 sheet takes a raster thread a large part of a
// second to decode; a sprite shows its placeholder until its sheet is decoded, so no paint waits
// for one, and every sprite of one sheet shares the one decode.
import { shallowReactive } from 'vue'

type Outcome = 'decoded' | 'failed'

// Reactive, so styles that read an outcome follow it; `started` is plain, so a style that starts
// a decode while it is computed changes nothing it depends on.
const outcomes = shallowReactive(new Map<string, Outcome>())
const started = new Set<string>()

function decode(url: string) {
  started.add(url)
  const image = new Image()
  image.decoding = 'async'
  image.src = url
  image.decode().then(
    () => outcomes.set(url, 'decoded'),
    () => {
      started.delete(url)
      outcomes.set(url, 'failed')
    },
  )
}

/** Whether the sheet at `url` is decoded; starts its decoding when nothing has tried it yet. */
export function sheetDecoded(url: string): boolean {
  const outcome = outcomes.get(url)
  if (outcome === undefined && !started.has(url)) decode(url)
  return outcome === 'decoded'
}

export function sheetFailed(url: string): boolean {
  return outcomes.get(url) === 'failed'
}

/** The sheet has loaded after all: a sheet that failed is decoded again. */
export function sheetLoaded(url: string): void {
  if (outcomes.get(url) !== 'failed') return
  outcomes.delete(url)
  decode(url)
}
