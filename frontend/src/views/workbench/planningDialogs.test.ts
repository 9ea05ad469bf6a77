import { describe, expect, it } from 'vitest'
import {
  macroRowsOfStructure,
  macroSummary,
  normalizePlannedChapter,
  skeletonCardCount,
  skeletonLineWidth,
} from './planningDialogs'

describe('act planning dialog', () => {
  it('normalises a planned chapter and keeps the fields it does not show', () => {
    expect(
      normalizePlannedChapter({
        title: '夜渡',
        description: '书生渡河',
        bible_elements: 'x',
        main_event: '渡河',
        number: 1,
      }),
    ).toEqual({
      title: '夜渡',
      outline: '书生渡河',
      bible_elements: [],
      main_event: '渡河',
      number: 1,
      description: '书生渡河',
    })
    expect(normalizePlannedChapter(null)).toEqual({ title: '', outline: '', bible_elements: [] })
  })

  it.each([
    [6, 2, 4],
    [30, 0, 20],
    [3, 5, 0],
    [0, 0, 2],
    [0, 3, 5],
    [0, 9, 6],
  ])('with %i expected and %i received shows %i placeholders', (expected, received, count) => {
    expect(skeletonCardCount(expected, received)).toBe(count)
  })

  it('varies the placeholder line between 55 and 79 percent', () => {
    expect([0, 1, 3, 4].map(skeletonLineWidth)).toEqual([55, 62, 76, 58])
  })
})

describe('macro planning dialog', () => {
  it('lists a skeleton part by part, each volume followed by its acts, and sums it up', () => {
    const structure = [
      {
        title: '第一部',
        description: '起',
        volumes: [
          {
            title: '卷一',
            acts: [{ title: '幕一', narrative_goal: '立人', estimated_chapters: 8 }, { title: '幕二' }],
          },
        ],
      },
      { title: '第二部', volumes: [] },
    ]
    expect(macroRowsOfStructure(structure).map((row) => [row.key, row.title, row.estimated_chapters])).toEqual([
      ['part-0-0-0', '第一部', 0],
      ['volume-0-0-0', '卷一', 0],
      ['act-0-0-0', '幕一', 8],
      ['act-0-0-1', '幕二', 0],
      ['part-1-0-0', '第二部', 0],
    ])
    expect(macroSummary(structure, 12.34)).toBe('2 部 · 1 卷 · 2 幕 · 12.3s')
    expect(macroSummary([], 0)).toBe('0 部 · 0 卷 · 0 幕')
  })
})
