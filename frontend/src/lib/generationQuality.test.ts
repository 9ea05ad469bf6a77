import { describe, expect, it } from 'vitest'
import {
  consistencyReportOf,
  ghostAnnotationTexts,
  locationHint,
  otherChapterNote,
  styleWarningRows,
} from './generationQuality'

describe('generation quality', () => {
  it('lists cliché hits by pattern, quoted text and rating', () => {
    expect(
      styleWarningRows([
        { pattern: '嘴角勾起', text: '他嘴角勾起一抹弧度', severity: 'warning' },
        { pattern: '倒吸凉气', text: '众人倒吸一口凉气', severity: 'info' },
        'odd',
      ]),
    ).toEqual([
      { title: '嘴角勾起', text: '「他嘴角勾起一抹弧度」', tone: 'warning' },
      { title: '倒吸凉气', text: '「众人倒吸一口凉气」', tone: 'info' },
      { title: '', text: '「」', tone: 'info' },
    ])
    expect(styleWarningRows(undefined)).toEqual([])
  })

  it('reads each annotation by its text, message, summary or text field, else as JSON', () => {
    expect(
      ghostAnnotationTexts(['原样', { message: '魔法冲突' }, { summary: '摘要' }, { text: '文本' }, { code: 3 }]),
    ).toEqual(['原样', '魔法冲突', '摘要', '文本', '{"code":3}'])
    expect(ghostAnnotationTexts({ message: 'not a list' })).toEqual([])
  })

  it("names the other chapter and the location in the author's words", () => {
    expect(otherChapterNote(3, 3)).toBeNull()
    expect(otherChapterNote(3, 5)).toBe('为第 3 章质检结果')
    expect(otherChapterNote(3, null)).toBe('为第 3 章质检结果')
    expect(locationHint('12')).toBe('问题位置约在第 12 字附近')
  })

  it('keeps only the findings the report panel can show', () => {
    expect(
      consistencyReportOf({ issues: [{ description: '冲突' }, null, '文本'], warnings: 'x', suggestions: ['改', 3] }),
    ).toEqual({
      issues: [{ description: '冲突' }],
      warnings: [],
      suggestions: ['改'],
    })
    expect(consistencyReportOf(null)).toEqual({ issues: [], warnings: [], suggestions: [] })
  })
})
