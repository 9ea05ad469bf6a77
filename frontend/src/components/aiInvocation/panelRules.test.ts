import { describe, expect, it } from 'vitest'
import {
  distinctMessages,
  draftChecks,
  filledValues,
  groupTitle,
  isDraftEditable,
  sourceLabel,
  statusTagType,
  SYSTEM_DRAFT_BLANK,
  USER_DRAFT_BLANK,
  valueText,
} from './panelRules'

describe('AI review panel rules', () => {
  it.each([
    { status: 'completed', type: 'success' },
    { status: 'blocked', type: 'error' },
    { status: 'failed', type: 'error' },
    { status: 'awaiting_acceptance', type: 'warning' },
    { status: 'awaiting_commit', type: 'warning' },
    { status: 'generating', type: 'info' },
    { status: undefined, type: 'info' },
  ])('colours the status $status as $type', ({ status, type }) => {
    expect(statusTagType(status)).toBe(type)
  })

  it.each([
    { status: 'awaiting_pre_call_review', attempt: true, decision: true, editable: true },
    { status: 'blocked', attempt: false, decision: false, editable: true },
    { status: 'blocked', attempt: true, decision: false, editable: false },
    { status: 'blocked', attempt: false, decision: true, editable: false },
    { status: 'awaiting_acceptance', attempt: false, decision: false, editable: false },
  ])(
    'lets the draft be edited in $status (attempt $attempt, decision $decision): $editable',
    ({ status, attempt, decision, editable }) => {
      expect(isDraftEditable(status, attempt, decision)).toBe(editable)
    },
  )

  it('checks blank drafts and lists each diagnostic once', () => {
    expect(draftChecks(' ', '')).toEqual([SYSTEM_DRAFT_BLANK, USER_DRAFT_BLANK])
    expect(draftChecks('系统', '用户')).toEqual([])
    expect(
      distinctMessages([USER_DRAFT_BLANK], ['必填变量缺失: outline', ''], ['必填变量缺失: outline', 7, '模板警告']),
    ).toEqual([USER_DRAFT_BLANK, '必填变量缺失: outline', '模板警告'])
  })

  it.each([
    { source: 'materialized:chapter.context', label: '派生上下文 · chapter.context' },
    { source: 'variable_hub', label: '变量中心' },
    { source: 'explicit', label: '显式输入' },
    { source: 'default', label: '默认值' },
    { source: 'library_template', label: 'library_template' },
    { source: undefined, label: '-' },
  ])('labels the source $source', ({ source, label }) => {
    expect(sourceLabel(source)).toBe(label)
  })

  it('titles a group by its own title, else by scope and stage, with the item count', () => {
    expect(groupTitle({ title: '章节', items: [{ key: 'a' }] })).toBe('章节（1项）')
    expect(groupTitle({ scope: 'chapter', stage: 'writing', items: [] })).toBe('章节变量 · 写作（0项）')
    expect(groupTitle({ scope: 'custom' })).toBe('custom · 运行时（0项）')
  })

  it('prints values and keeps only filled variable inputs', () => {
    expect(valueText('正文')).toBe('正文')
    expect(valueText({ a: [1] })).toBe('{\n  "a": [\n    1\n  ]\n}')
    expect(filledValues({ outline: ' 雨夜 ', hint: '  ', tone: '' })).toEqual({ outline: ' 雨夜 ' })
  })
})
