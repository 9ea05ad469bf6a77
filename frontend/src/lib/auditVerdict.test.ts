import { describe, expect, it } from 'vitest'
import { auditVerdict } from './auditVerdict'

describe('the audit verdict beside the guardrail', () => {
  it('shows a severe verdict with its suggestions, never an empty one', () => {
    const verdict = auditVerdict({
      chapter_number: 3,
      anti_ai: { assessment: '严重', severity_score: 19.5, suggestions: ['删去套话式比喻', ' ', ''] },
    })
    expect(verdict).toEqual({ label: '审计 AI味严重 · 19.5', type: 'error', suggestions: ['删去套话式比喻'], hint: '' })
  })

  it.each([
    { anti_ai: { assessment: '中等', suggestions: [] }, type: 'warning', hint: true },
    { anti_ai: { assessment: '严重', severity_score: 30 }, type: 'error', hint: true },
    { anti_ai: { assessment: '轻微', severity_score: 2, suggestions: [] }, type: 'success', hint: false },
  ])('$anti_ai.assessment without suggestions', ({ anti_ai, type, hint }) => {
    const verdict = auditVerdict({ anti_ai })
    expect(verdict?.type).toBe(type)
    expect(verdict?.suggestions).toEqual([])
    expect(Boolean(verdict?.hint)).toBe(hint)
  })

  it('shows nothing when the audit ran no scan', () => {
    for (const audit of [undefined, null, {}, { anti_ai: null }, { anti_ai: { assessment: ' ' } }])
      expect(auditVerdict(audit)).toBeNull()
  })
})
