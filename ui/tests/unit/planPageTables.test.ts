import { describe, expect, it } from 'vitest'
import { groupByDay } from '../../src/decisions/decisionDays'
import { filterOptions, passesFilters } from '../../src/decisions/logFilters'
import { gateDecision, signOffGates } from '../../src/plans/signOffGates'
import { statusBadge } from '../../src/plans/statusBadge'

describe('plan status badge', () => {
  it.each([
    ['in-flight', 'in flight', 'brand', 'brand', true],
    ['halted', 'needs you', 'warn', 'warn', true],
    ['done', 'done', 'good', 'good', false],
    ['ready', 'ready', 'info', 'info', false],
    ['draft', 'draft', 'muted', 'faint', false],
    ['abandoned', 'abandoned', 'muted', 'faint', false],
  ])('%s', (status, text, tone, dot, pulsing) => {
    expect(statusBadge(status)).toEqual({ text, tone, dot, pulsing })
  })
})

describe('sign-off gates', () => {
  it('are triage by PO, spec by BA and feasibility by TL, each signed by its first decision', () => {
    expect(signOffGates.map((g) => `${g.phase}:${g.role}`)).toEqual(['triage:PO', 'spec:BA', 'feasibility:TL'])
    const ds = [{ id: 'D-1', phase: 'spec' }, { id: 'D-2', phase: 'triage' }, { id: 'D-3', phase: 'spec' }]
    expect(signOffGates.map((g) => gateDecision(ds, g.phase)?.id ?? null)).toEqual(['D-2', 'D-1', null])
  })
})

describe('decision log days', () => {
  // 06:30Z is 01:30 on the 15th in New York: local midnight, not UTC's, starts the day.
  const now = Date.parse('2026-12-15T06:30:00Z')
  const pinned = { now, locale: 'en-US', timeZone: 'America/New_York' }
  const row = (id: string, decided_at: string) => ({ id, decided_at })
  const groups = (rows: { id: string; decided_at: string }[], options = pinned) =>
    groupByDay(rows, options).map((g) => [g.label, g.rows.map((r) => r.id).join(',')])

  it('labels today, yesterday and a locale date, in the order of each group\'s first row', () => {
    expect(groups([
      row('D-5', '2026-12-15T05:00:00Z'), // 00:00 on the 15th local
      row('D-4', '2026-12-14T15:00:00Z'),
      row('D-3', '2026-12-14T04:59:00Z'), // 23:59 on the 13th local
      row('D-2', '2026-12-10T12:00:00Z'),
      row('D-1', '2026-12-14T20:00:00Z'), // a later row of an earlier day joins that day
    ])).toEqual([
      ['today', 'D-5'],
      ['yesterday', 'D-4,D-1'],
      ['12/13/2026', 'D-3'],
      ['12/10/2026', 'D-2'],
    ])
  })

  it('follows the locale for other days', () => {
    expect(groups([row('D-1', '2026-12-10T12:00:00Z')], { ...pinned, locale: 'de-DE' })).toEqual([['10.12.2026', 'D-1']])
  })

  it('puts every unreadable time in one group labelled with the raw text', () => {
    expect(groups([
      row('D-1', 'sometime'), row('D-2', '2026-12-15T10:00:00Z'), row('D-3', 'sometime'), row('D-4', ''), row('D-5', 'later'),
    ])).toEqual([
      ['sometime · (no date) · later', 'D-1,D-3,D-4,D-5'],
      ['today', 'D-2'],
    ])
  })

  it('gives no groups for no rows', () => {
    expect(groupByDay([], pinned)).toEqual([])
  })
})

describe('decision log filters', () => {
  it('offers distinct values in order of first appearance and keeps a chosen value that vanished', () => {
    expect(filterOptions(['build', 'spec', 'build', 'triage'], '')).toEqual(['build', 'spec', 'triage'])
    expect(filterOptions(['build'], 'spec')).toEqual(['build', 'spec'])
    expect(filterOptions(['build', 'spec'], 'spec')).toEqual(['build', 'spec'])
  })

  it.each([
    ['', '', true], ['build', '', true], ['spec', '', false], ['', 'FB', true], ['build', 'BA', false],
  ])('phase %j role %j', (phase, role, passes) => {
    expect(passesFilters({ phase: 'build', deciding_role: 'FB' }, phase, role)).toBe(passes)
  })
})
