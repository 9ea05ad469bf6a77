import { describe, expect, it } from 'vitest'
import { slingshotBody, tensionLevelTag } from './tensionDiagnosisRules'

describe('tension diagnosis rules', () => {
  it.each([
    { level: 'high', label: '高张力', type: 'success' },
    { level: 'medium', label: '中等', type: 'warning' },
    { level: 'low', label: '低张力 ⚠', type: 'error' },
    { level: '', label: '低张力 ⚠', type: 'error' },
    { level: 'peak', label: '低张力 ⚠', type: 'error' },
  ])('tags the level $level', ({ level, label, type }) => {
    expect(tensionLevelTag(level)).toEqual({ label, type })
  })

  it('leaves a blank problem description out of the request', () => {
    expect(slingshotBody('book', 3, '  ')).toEqual({ novel_id: 'book', chapter_number: 3 })
    expect(slingshotBody('book', 3, ' 对话没有冲突 ')).toEqual({ novel_id: 'book', chapter_number: 3, stuck_reason: '对话没有冲突' })
  })
})
