import { describe, expect, it } from 'vitest'
import { slingshotBody, tensionFailureText, tensionLevelTag } from './tensionDiagnosisRules'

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
    expect(slingshotBody('book', 3, ' 对话没有冲突 ')).toEqual({
      novel_id: 'book',
      chapter_number: 3,
      stuck_reason: '对话没有冲突',
    })
  })
})

describe('a failed tension diagnosis', () => {
  it.each([
    ['an unreadable answer', '模型返回的内容无法解析', /^张力诊断没有完成：模型返回的内容无法解析。可以点「重试」/],
    [
      'a raw provider text',
      'Failed to generate text: HTTP 401: {"error":"bad key"}',
      /^张力诊断没有完成：模型服务拒绝了 API 密钥，请/,
    ],
    ['no reason at all', '', /^张力诊断没有完成：后台没有给出原因。可以点「重试」/],
  ])('says in Chinese what happened and what to do for %s', (_case, raw, expected) => {
    const text = tensionFailureText(raw)
    expect(text).toMatch(expected)
    expect(text).not.toMatch(/HTTP|\{|Failed/)
  })
})
