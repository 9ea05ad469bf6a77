import { describe, expect, it } from 'vitest'
import type { ForeshadowLedgerEntry } from '../../api/foreshadowLedgerApi'
import {
  characterChoices,
  defaultConsumeChapter,
  distanceLabel,
  dueEntries,
  isEditableEntry,
  pendingBadge,
  shownOpenEntries,
  sortOpenEntries,
  suggestionsNear,
} from './foreshadowLedgerRules'

function entry(id: string, fields: Partial<ForeshadowLedgerEntry> = {}): ForeshadowLedgerEntry {
  return {
    id,
    chapter: 1,
    character_id: '林舟',
    question: `问题${id}`,
    status: 'pending',
    consumed_at_chapter: null,
    suggested_resolve_chapter: null,
    resolve_chapter_window: null,
    importance: 'medium',
    is_priority_for_chapter: false,
    created_at: '2026-12-16T00:00:00+00:00',
    ...fields,
  }
}

describe('due filter', () => {
  it.each([
    { name: 'due by two chapters after the current one', suggested: 12, current: 10, kept: true },
    { name: 'due later', suggested: 13, current: 10, kept: false },
    { name: 'overdue', suggested: 3, current: 10, kept: true },
    { name: 'no suggested chapter', suggested: null, current: 10, kept: false },
  ])('$name', ({ suggested, current, kept }) => {
    expect(dueEntries([entry('a', { suggested_resolve_chapter: suggested })], current).length).toBe(kept ? 1 : 0)
  })

  it('is not applied without a current chapter', () => {
    const entries = [entry('a'), entry('b', { suggested_resolve_chapter: 40 })]
    expect(shownOpenEntries(entries, 'due', null, null).map((e) => e.id)).toEqual(['a', 'b'])
  })
})

describe('sort of the open list', () => {
  it('puts flagged entries first, then higher importance, keeping list order among equals', () => {
    const entries = [
      entry('critical', { importance: 'critical' }),
      entry('low-flagged', { importance: 'low', is_priority_for_chapter: true }),
      entry('medium-1'),
      entry('high', { importance: 'high' }),
      entry('medium-2'),
      entry('unknown-word', { importance: 'urgent' }),
    ]
    expect(sortOpenEntries(entries).map((e) => e.id)).toEqual([
      'low-flagged',
      'critical',
      'high',
      'medium-1',
      'medium-2',
      'unknown-word',
    ])
  })

  it('shows only open entries of the chosen character', () => {
    const entries = [
      entry('a'),
      entry('b', { character_id: '沈雁' }),
      entry('c', { status: 'consumed', consumed_at_chapter: 3 }),
    ]
    expect(shownOpenEntries(entries, 'char', 5, '沈雁').map((e) => e.id)).toEqual(['b'])
    expect(characterChoices([...entries, entry('d', { character_id: '' })])).toEqual(['林舟', '沈雁'])
  })
})

describe('badge, editing and pay-off defaults', () => {
  it.each([
    [0, 0],
    [7, 7],
    [99, 99],
    [120, 99],
  ])('%i open entries show %i on the badge', (count, badge) => {
    expect(pendingBadge(count)).toBe(badge)
  })

  it('offers no change for entries of older foreshadow records', () => {
    expect(isEditableEntry(entry('fs-1', { character_id: '' }))).toBe(false)
    expect(isEditableEntry(entry('fsw-1'))).toBe(true)
  })

  it('starts the pay-off after the current chapter, else after the entry', () => {
    expect(defaultConsumeChapter(entry('a', { chapter: 4 }), 9)).toBe(10)
    expect(defaultConsumeChapter(entry('a', { chapter: 4 }), null)).toBe(5)
  })
})

describe('suggestions near a chapter', () => {
  it('orders open entries by distance, ties by the planted chapter', () => {
    const entries = [
      entry('c3', { chapter: 3 }),
      entry('c9', { chapter: 9 }),
      entry('c7', { chapter: 7 }),
      entry('done', { chapter: 8, status: 'consumed', consumed_at_chapter: 8 }),
    ]
    const suggestions = suggestionsNear(entries, 8, 12)
    expect(suggestions.map((s) => [s.entry.id, s.distance])).toEqual([
      ['c7', 1],
      ['c9', 1],
      ['c3', 5],
    ])
    expect(suggestionsNear(entries, 8, 2).length).toBe(2)
  })

  it.each([
    [0, '距本章 同章'],
    [4, '距本章 4 章'],
  ])('distance %i reads %s', (distance, label) => {
    expect(distanceLabel(distance)).toBe(label)
  })
})
