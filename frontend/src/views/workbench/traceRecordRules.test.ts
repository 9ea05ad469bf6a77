import { describe, expect, it } from 'vitest'
import { AI_CALL_STAGES } from '../../ai/aiCallStages'
import {
  formatTraceTime,
  nodeTypeTag,
  previewText,
  scoreColor,
  scoreText,
  spanTag,
  stageChoices,
  stageDisplayLabel,
  stageTagType,
} from './traceRecordRules'

describe('trace record rules', () => {
  it('offers the stages seen first with their counts, then the rest of the table with (0)', () => {
    const choices = stageChoices([
      { stage: 'pipeline.chapter.prose', stage_label: '正文撰写', cnt: 7 },
      { stage: 'dag.anti_ai.detect', stage_label: '', cnt: 2 },
      { stage: 'custom.stage', stage_label: '自定义', cnt: 1 },
    ])
    expect(choices.slice(0, 3)).toEqual([
      { label: '正文撰写 (7)', value: 'pipeline.chapter.prose' },
      { label: '反AI检测 (2)', value: 'dag.anti_ai.detect' },
      { label: '自定义 (1)', value: 'custom.stage' },
    ])
    expect(choices).toHaveLength(3 + AI_CALL_STAGES.length - 2)
    expect(choices[3]).toEqual({ label: '宏观规划 (0)', value: 'autopilot.macro.planning' })
    expect(choices.filter((choice) => choice.value === 'pipeline.chapter.prose')).toHaveLength(1)
  })

  it.each([
    ['autopilot.macro.planning', 'info'],
    ['pipeline.chapter.prose', 'success'],
    ['dag.review.quality', 'warning'],
    ['memory.context.compile', 'default'],
    ['world.bible.generate', 'info'],
    ['nowhere.at.all', 'default'],
    [undefined, 'default'],
  ])('colours stage %s as %s', (stage, type) => {
    expect(stageTagType(stage)).toBe(type)
  })

  it.each([
    [0.9, '#10b981', '90'],
    [0.75, '#10b981', '75'],
    [0.62, '#f59e0b', '62'],
    [0.5, '#f59e0b', '50'],
    [0.49, '#ef4444', '49'],
    [null, undefined, '—'],
  ])('shows score %s in %s as %s', (score, colour, text) => {
    expect(scoreColor(score)).toBe(colour)
    expect(scoreText(score)).toBe(text)
  })

  it('formats times as month/day hours:minutes without leading zeros but on the minutes', () => {
    expect(formatTraceTime(new Date(2026, 0, 5, 9, 3).toISOString())).toBe('1/5 9:03')
    expect(formatTraceTime(new Date(2026, 11, 25, 23, 45).toISOString())).toBe('12/25 23:45')
    expect(formatTraceTime('')).toBe('')
  })

  it('labels spans by stage label, then table label, then phase', () => {
    const base = { trace_id: 't', span_id: 's', phase: 'llm_request', created_at: '' }
    expect(spanTag({ ...base, stage: 'dag.review.quality', stage_label: '质量审查' })).toEqual({
      label: '质量审查',
      type: 'warning',
    })
    expect(spanTag({ ...base, stage: 'pipeline.chapter.prose', stage_label: '' })).toEqual({
      label: '正文撰写',
      type: 'success',
    })
    expect(spanTag(base)).toEqual({ label: '模型请求', type: 'default' })
    expect(spanTag({ ...base, phase: 'something_new' })).toEqual({ label: '模型调用', type: 'default' })
  })

  it.each([
    ['writing', undefined, '写作'],
    ['planning', '', '规划'],
    ['evolution.unknown.step', undefined, '演化'],
    ['x_internal_key', undefined, '其他阶段'],
    ['', undefined, '未标注阶段'],
    ['writing', '正文撰写', '正文撰写'],
  ])('shows the stage %s in Chinese, never as its key', (stage, label, expected) => {
    expect(stageDisplayLabel(stage, label)).toBe(expected)
  })

  it('shows node types and previews', () => {
    expect(nodeTypeTag('guardrail')).toEqual({ label: '护栏', type: 'warning' })
    expect(nodeTypeTag('other')).toEqual({ label: 'other', type: 'default' })
    expect(previewText('原文')).toBe('原文')
    expect(previewText({ a: 1 })).toBe('{\n  "a": 1\n}')
    expect(previewText(null)).toBe('')
  })
})
