import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  chapterNeighbours,
  countCharacters,
  countLines,
  countParagraphs,
  createAutosaveTimer,
  parseChapterNumber,
  percentText,
  reviewStatusFromServer,
  reviewStatusToServer,
} from './chapterView'

describe('chapterView rules', () => {
  it.each([
    { id: '3', expected: 3 },
    { id: '0', expected: null },
    { id: '-2', expected: null },
    { id: 'abc', expected: null },
    { id: '1.5', expected: null },
    { id: undefined, expected: null },
    { id: ['7'], expected: 7 },
  ])('reads the chapter id $id', ({ id, expected }) => {
    expect(parseChapterNumber(id)).toBe(expected)
  })

  it.each([
    { stored: 'draft', view: 'pending' },
    { stored: 'approved', view: 'ok' },
    { stored: 'reviewed', view: 'revise' },
    { stored: 'weird', view: 'pending' },
    { stored: undefined, view: 'pending' },
  ])('maps the stored status $stored', ({ stored, view }) => {
    expect(reviewStatusFromServer(stored)).toBe(view)
  })

  it.each([
    { view: 'pending', stored: 'draft' },
    { view: 'ok', stored: 'approved' },
    { view: 'revise', stored: 'reviewed' },
    { view: 'other', stored: 'draft' },
  ])('stores the view status $view', ({ view, stored }) => {
    expect(reviewStatusToServer(view)).toBe(stored)
  })

  it.each([
    { text: '', characters: 0, lines: 0, paragraphs: 0 },
    { text: '一二 三\n四', characters: 4, lines: 2, paragraphs: 1 },
    { text: '甲\n\n乙\n \n\n丙\n', characters: 3, lines: 7, paragraphs: 3 },
    { text: '\n\n', characters: 0, lines: 3, paragraphs: 0 },
  ])('counts $text', ({ text, characters, lines, paragraphs }) => {
    expect(countCharacters(text)).toBe(characters)
    expect(countLines(text)).toBe(lines)
    expect(countParagraphs(text)).toBe(paragraphs)
  })

  it.each([
    { numbers: [1, 2, 5], current: 2, previous: 1, next: 5 },
    { numbers: [5, 1, 2], current: 5, previous: 2, next: null },
    { numbers: [1, 2, 5], current: 1, previous: null, next: 2 },
    { numbers: [1, 2, 5], current: 3, previous: null, next: null },
  ])('finds the neighbours of $current', ({ numbers, current, previous, next }) => {
    expect(chapterNeighbours(numbers, current)).toEqual({ previous, next })
  })

  it('formats ratios as percentages', () => {
    expect(percentText(0.3456)).toBe('34.6%')
    expect(percentText(undefined)).toBe('0.0%')
  })
})

describe('createAutosaveTimer', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  it('saves once 30 seconds after the last change', () => {
    const save = vi.fn()
    const timer = createAutosaveTimer(save)
    timer.changed()
    vi.advanceTimersByTime(20000)
    timer.changed()
    vi.advanceTimersByTime(20000)
    expect(save).not.toHaveBeenCalled()
    vi.advanceTimersByTime(10000)
    expect(save).toHaveBeenCalledTimes(1)
    expect(timer.pending()).toBe(false)
  })

  it('flushes a pending change at once and drops a cancelled one', async () => {
    const save = vi.fn(async () => undefined)
    const timer = createAutosaveTimer(save)
    await timer.flush()
    expect(save).not.toHaveBeenCalled()
    timer.changed()
    await timer.flush()
    expect(save).toHaveBeenCalledTimes(1)
    timer.changed()
    timer.cancel()
    vi.advanceTimersByTime(60000)
    expect(save).toHaveBeenCalledTimes(1)
  })
})
