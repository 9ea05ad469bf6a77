import { describe, expect, it } from 'vitest'
import { formatPercent } from './format'
import { completionFigures } from './workbenchRules'
import { countWords } from './wordCount'
import table from './wordCountCases.json'

describe('the one word count', () => {
  // The backend's statistics test reads the same rows: the library, the book card, the workbench and the editor
  // cannot drift apart.
  it.each(table.rows.map((row) => [row.text, row.words] as const))('counts %j as %i words', (text, words) => {
    expect(countWords(text)).toBe(words)
  })

  it('takes a missing text as none', () => {
    expect(countWords(undefined)).toBe(0)
    expect(countWords(null)).toBe(0)
  })
})

describe('the completion figures of the statistics bar', () => {
  it.each([
    // One written chapter of a book planned for 100 is 1 %, not the 100 % of "every stored chapter".
    [{ completed_chapters: 1, total_chapters: 1, planned_chapters: 100, completion_rate: 0.01 }, '1/100', '1.0%'],
    [{ completed_chapters: 5, total_chapters: 10, planned_chapters: 10, completion_rate: 0.5 }, '5/10', '50.0%'],
    // Empty rows laid down ahead of the writer never move the denominator away from the target.
    [{ completed_chapters: 1, total_chapters: 5, planned_chapters: 2 }, '1/2', '50.0%'],
    // An older answer without the plan: the stored chapters stand in, and the rate is worked out from them.
    [{ completed_chapters: 1, total_chapters: 4 }, '1/4', '25.0%'],
    [{}, '0/0', '0.0%'],
  ])('shows %j as %s and %s', (stats, chapters, rate) => {
    const figures = completionFigures(stats)
    expect(`${figures.completed}/${figures.planned}`).toBe(chapters)
    expect(formatPercent(figures.rate)).toBe(rate)
  })
})
