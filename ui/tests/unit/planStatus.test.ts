import { describe, expect, it } from 'vitest'
import { planStatuses } from '../../src/api/records'
import { countOf } from '../../src/plans/counts'
import { boardColumns, laneMarker, planStatusLooks, roadmapLanes, untitled } from '../../src/plans/planStatusTable'

const inFlightBorder = '1px solid rgba(213, 133, 224, 0.35)'
const haltedBorder = '1px solid rgba(232, 165, 44, 0.45)'
const plain = '1px solid var(--color-border)'

describe('plan status table', () => {
  // status, column, card tone, card border, lane, item text (3 decisions), item tone, dot, pulsing
  it.each([
    ['draft', 'draft', 'muted', plain, 'next', 'draft', 'muted', 'faint', false],
    ['ready', 'ready', 'info', plain, 'next', 'ready', 'info', 'info', false],
    ['in-flight', 'in-flight', 'brand', inFlightBorder, 'now', 'building', 'brand', 'brand', true],
    ['halted', 'halted', 'warn', haltedBorder, 'now', 'needs you', 'warn', 'warn', true],
    ['done', 'done', 'good', plain, 'shipped', '3 decisions', 'good', 'good', false],
    ['blocked', 'blocked', 'warn', plain, 'parked', 'blocked', 'muted', 'faint', false],
    ['abandoned', 'blocked', 'muted', plain, 'parked', 'abandoned', 'muted', 'faint', false],
  ] as const)('%s', (status, column, cardTone, border, lane, text, itemTone, dot, pulsing) => {
    const look = planStatusLooks[status]
    expect([look.column, look.cardTone, look.cardBorder, look.lane, look.itemText(3), look.itemTone, look.dot, look.pulsing])
      .toEqual([column, cardTone, border, lane, text, itemTone, dot, pulsing])
  })

  it('puts every status in exactly one column and one lane, in their orders', () => {
    expect(boardColumns.map((c) => [c.key, c.label, c.dot, c.statuses])).toEqual([
      ['draft', 'draft', 'faint', ['draft']],
      ['ready', 'ready', 'info', ['ready']],
      ['in-flight', 'in flight', 'brand', ['in-flight']],
      ['halted', 'needs you', 'warn', ['halted']],
      ['done', 'shipped', 'good', ['done']],
      ['blocked', 'blocked / abandoned', 'placeholder', ['blocked', 'abandoned']],
    ])
    expect(roadmapLanes.map((l) => [l.key, l.title, l.tone, l.statuses])).toEqual([
      ['now', 'in motion', 'brand', ['in-flight', 'halted']],
      ['next', 'up next', 'info', ['draft', 'ready']],
      ['shipped', 'shipped', 'good', ['done']],
      ['parked', 'parked', 'faint', ['blocked', 'abandoned']],
    ])
    expect(boardColumns.flatMap((c) => c.statuses).sort()).toEqual([...planStatuses].sort())
  })

  it('draws lane markers: hollow faint when empty, filled and pulsing for the brand lane', () => {
    const [now, next, shipped, parked] = roadmapLanes
    expect([now, next, shipped, parked].map((lane) => laneMarker(lane!, 1))).toEqual([
      { ring: 'brand', filled: true, pulsing: true },
      { ring: 'info', filled: false, pulsing: false },
      { ring: 'good', filled: true, pulsing: false },
      { ring: 'faint', filled: false, pulsing: false },
    ])
    expect(laneMarker(now!, 0)).toEqual({ ring: 'faint', filled: false, pulsing: false })
  })

  it.each([
    [0, 'plan', '0 plans'],
    [1, 'plan', '1 plan'],
    [2, 'plan', '2 plans'],
    [1, 'engagement', '1 engagement'],
    [12, 'engagement', '12 engagements'],
  ])('countOf(%i, %s) is %s', (n, noun, text) => {
    expect(countOf(n, noun)).toBe(text)
  })

  it.each([
    ['', '(untitled)'],
    ['   ', '(untitled)'],
    ['Login', 'Login'],
  ])('title %j shows as %j', (title, shown) => {
    expect(untitled(title)).toBe(shown)
  })
})
