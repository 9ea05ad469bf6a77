import { describe, expect, it } from 'vitest'
import { guardrailDimensionLabel, scoreColor, severityLabel } from '../../lib/storyLabels'
import {
  chapterAnswerGate,
  checkDisabled,
  guardrailChapterKey,
  guardrailCheckBody,
  guardrailPanelState,
  scorePercent,
  weightText,
} from './qualityGuardrailRules'

const chapter = { number: 3, title: '雨夜', word_count: 1200 }

describe('quality guardrail panel rules', () => {
  it('colours scores by their band', () => {
    expect([0.75, 0.7499, 0.5, 0.4999].map(scoreColor)).toEqual(['#10b981', '#f59e0b', '#f59e0b', '#ef4444'])
  })

  it('labels severities and dimensions', () => {
    expect(['error', 'critical', 'warning', 'important', 'info', 'minor'].map((s) => severityLabel(s).label)).toEqual([
      '严重',
      '严重',
      '重要',
      '重要',
      '轻微',
      '轻微',
    ])
    expect(severityLabel('error').tag).toBe('error')
    expect(severityLabel('odd')).toEqual({ label: 'odd', tag: 'default' })
    expect(severityLabel('').label).toBe('—')
    expect(guardrailDimensionLabel('plot_density')).toBe('情节密度')
    expect(guardrailDimensionLabel('macro_pacing')).toBe('macro_pacing')
  })

  it('moves through its states', () => {
    expect(guardrailPanelState(null, false, false)).toBe('no-chapter')
    expect(guardrailPanelState(chapter, false, false)).toBe('no-snapshot')
    expect(guardrailPanelState(chapter, false, true)).toBe('checking')
    expect(guardrailPanelState(chapter, true, true)).toBe('result')
  })

  it('builds the check body from the chapter', () => {
    expect(guardrailCheckBody('正文', 'enforce', chapter)).toEqual({
      text: '正文',
      mode: 'enforce',
      chapter_goal: '第3章: 雨夜',
      character_names: [],
      era: 'ancient',
      scene_type: 'auto',
    })
  })

  it('formats scores and weights and guards the button', () => {
    expect(scorePercent(0.883)).toBe(88)
    expect(weightText(0.15)).toBe(' ×15% ')
    expect(checkDisabled(false, chapter)).toBe(false)
    expect(checkDisabled(true, chapter)).toBe(true)
    expect(checkDisabled(false, { ...chapter, word_count: 0 })).toBe(true)
  })

  // A check answered after a quick switch showed chapter A's result under chapter B.
  it('drops an answer for a chapter no longer shown', () => {
    let shown: string | null = guardrailChapterKey('book', chapter)
    const gate = chapterAnswerGate(() => shown)
    const forThree = gate.ask()
    expect(forThree()).toBe(true)
    shown = guardrailChapterKey('book', { ...chapter, number: 4 })
    expect(forThree()).toBe(false)
    const forFour = gate.ask()
    shown = guardrailChapterKey('other-book', { ...chapter, number: 4 })
    expect(forFour()).toBe(false)
    shown = guardrailChapterKey('book', { ...chapter, number: 4 })
    expect(forFour()).toBe(true)
    shown = guardrailChapterKey('book', null)
    expect(gate.ask()()).toBe(false)
  })
})
