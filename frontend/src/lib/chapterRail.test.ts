import { describe, expect, it } from 'vitest'
import {
  aftermathSteps,
  cleanScriptLine,
  dialogueRatioText,
  emptyScriptNote,
  outlineSentences,
  planView,
  readableScriptLine,
  readRailBeats,
  scriptLines,
  scriptSections,
  stepSummary,
  type PlanInput,
} from './chapterRail'

const beats = (count: number, prefix = '拍') =>
  Array.from({ length: count }, (_, i) => ({ description: `${prefix}${i + 1}` }))

const plan = (overrides: Partial<PlanInput>): PlanInput => ({
  chapterNumber: 3,
  knowledgeBeats: undefined,
  deskBeatSet: null,
  cachedBeats: undefined,
  outline: '',
  planFailed: false,
  ...overrides,
})

describe('readRailBeats', () => {
  it.each([
    { raw: ['  开场  ', ''], expected: [{ description: '开场', target_words: 0, focus: 'pacing' }] },
    {
      raw: [{ intent: '推进', target_words: '300', type: 'x' }],
      expected: [{ description: '推进', target_words: 300, focus: 'pacing' }],
    },
    {
      raw: [{ summary: '收束', focus: 'emotion', cast_refs: ' 林羽 ' }],
      expected: [{ description: '收束', target_words: 0, focus: 'emotion', cast_refs: ['林羽'] }],
    },
    {
      raw: [{ description: '拍', prop_refs: [' ', 3] }],
      expected: [{ description: '拍', target_words: 0, focus: 'pacing' }],
    },
    { raw: [{ target_words: 10 }, null, 7], expected: [] },
    { raw: 'not a list', expected: [] },
  ])('reads $raw', ({ raw, expected }) => {
    expect(readRailBeats(raw)).toEqual(expected)
  })
})

describe('outlineSentences', () => {
  it.each([
    { outline: '', expected: [] },
    { outline: '林羽进城。', expected: ['林羽进城。'] },
    { outline: '林羽进城；遇见故人。两人争执！', expected: ['林羽进城', '遇见故人', '两人争执'] },
    { outline: '一\n\n  第二行写完  \n。。', expected: ['第二行写完'] },
    { outline: 'A1;b', expected: ['A1;b'] },
  ])('splits $outline', ({ outline, expected }) => {
    expect(outlineSentences(outline)).toEqual(expected)
  })

  it('stops at 48 sentences', () => {
    expect(outlineSentences(Array.from({ length: 60 }, (_, i) => `第${i}行内容`).join('\n'))).toHaveLength(48)
  })
})

describe('planView', () => {
  it.each([
    {
      name: 'stored beats win over the desk',
      input: plan({ knowledgeBeats: beats(2, '库'), deskBeatSet: { chapterNumber: 3, beats: beats(5) } }),
      count: 2,
      source: '已落库节拍',
      preview: false,
      resplit: false,
    },
    {
      name: 'the desk set of another chapter is not used',
      input: plan({ deskBeatSet: { chapterNumber: 4, beats: beats(5) }, cachedBeats: beats(3) }),
      count: 3,
      source: '本地缓存',
      preview: false,
      resplit: false,
    },
    {
      name: 'the desk set of this chapter',
      input: plan({ deskBeatSet: { chapterNumber: 3, beats: beats(4) } }),
      count: 4,
      source: '流式规划',
      preview: false,
      resplit: false,
    },
    {
      name: 'a failed plan previews a five-line outline',
      input: plan({ planFailed: true, outline: '甲出场\n乙出场\n丙出场\n丁出场\n戊出场', cachedBeats: beats(1) }),
      count: 5,
      source: '章纲预览',
      preview: true,
      resplit: false,
    },
    {
      name: 'one beat with a raw single outline needs re-splitting',
      input: plan({ knowledgeBeats: beats(1), outlinePlanMode: ' raw_outline_single ' }),
      count: 1,
      source: '已落库节拍',
      preview: false,
      resplit: true,
    },
    {
      name: 'an outline without beats',
      input: plan({ outline: '只有章纲' }),
      count: 0,
      source: '结构章纲',
      preview: false,
      resplit: false,
    },
    { name: 'nothing', input: plan({}), count: 0, source: '待规划', preview: false, resplit: false },
  ])('$name', ({ input, count, source, preview, resplit }) => {
    const view = planView(input)
    expect(view.beats).toHaveLength(count)
    expect(view.source).toBe(source)
    expect(view.preview).toBe(preview)
    expect(view.needsResplit).toBe(resplit)
  })
})

describe('script text', () => {
  it.each([
    { line: '[[char:c1|林羽]]走进 char-abc_1 房间', expected: '林羽走进 房间' },
    { line: '  3. 、 开场 ', expected: '开场' },
    { line: '对话1:甲|乙', expected: '对话1:甲 | 乙' },
  ])('cleans $line', ({ line, expected }) => {
    expect(cleanScriptLine(line)).toBe(expected)
  })

  it('numbers beats with their function and words and drops the outline excerpt', () => {
    const lines = scriptLines(
      readRailBeats([
        { description: '进城【随后，紧接着写】后文', function: 'setup', target_words: 400 },
        { description: '【章纲节选·须落实】原文\n相遇' },
      ]),
      '',
    )
    expect(lines).toEqual(['1. 铺设 / 400字：进城', '2. 相遇'])
  })

  it('keeps six lines in the summary section and at most four sections', () => {
    const sections = scriptSections(scriptLines(readRailBeats(beats(9)), ''))
    expect(sections).toEqual([{ title: '执行概要', lines: ['拍1', '拍2', '拍3', '拍4', '拍5', '拍6'] }])
    const many = scriptSections(['一、起：', 'a1', '二、承', 'b1', '三、', 'c1', '四、合', 'd1', '五、尾', 'e1'])
    expect(many.map((section) => section.title)).toEqual(['起', '承', '执行段落', '合'])
  })

  it('cuts lines that fill no section into three parts', () => {
    expect(scriptSections(['一、起', '二、承', '三、转', '四、合'])).toEqual([
      { title: '开场', lines: ['一、起', '二、承'] },
      { title: '推进', lines: ['三、转', '四、合'] },
    ])
    expect(scriptSections([])).toEqual([])
  })

  it.each([
    { line: '对话1：问 | 答案在此 | （无）', expected: '对话1：问；答案在此' },
    { line: '甲 → 乙 | 转场说明', expected: '甲 → 乙：转场说明' },
    { line: '头 | 。', expected: '头' },
    { line: '单独一段', expected: '单独一段' },
  ])('reads $line', ({ line, expected }) => {
    expect(readableScriptLine(line)).toBe(expected)
  })

  it.each([
    {
      options: { planFailed: true, outlineSentenceCount: 2, finishedHere: true },
      note: '章前规划失败，但章纲无法拆出有效预览句段',
    },
    {
      options: { planFailed: false, outlineSentenceCount: 2, finishedHere: true },
      note: '本轮流式未产出指挥器节拍；可重试生成',
    },
    {
      options: { planFailed: false, outlineSentenceCount: 2, finishedHere: false },
      note: '暂无指挥器节拍（托管已停止或未执行章前拆拍）；可重新启动托管或使用流式生成',
    },
    {
      options: { planFailed: false, outlineSentenceCount: 0, finishedHere: false },
      note: '暂无章节执行剧本：请先完成幕规划',
    },
  ])('empty note $note', ({ options, note }) => {
    expect(emptyScriptNote(options)).toBe(note)
  })
})

describe('after-chapter steps', () => {
  const all = {
    narrative_sync_ok: true,
    vector_stored: true,
    foreshadow_stored: true,
    triples_extracted: true,
    causal_edges_stored: true,
    character_mutations_stored: true,
    debt_updated: true,
  }
  it.each([
    { name: 'all done', review: all, summary: '全部完成', type: 'success' },
    { name: 'sync failed', review: { ...all, narrative_sync_ok: false }, summary: '2 项需复查', type: 'warning' },
    { name: 'nothing extracted', review: { ...all, bundle_extracted: false }, summary: '1 项需复查', type: 'warning' },
    {
      name: 'fallbacks count',
      review: {
        narrative_sync_ok: true,
        character_mutations_stored: false,
        character_reconcile_ok: true,
        evolution_snapshot_ok: true,
      },
      summary: '4/8 已确认',
      type: 'info',
    },
    { name: 'no review', review: null, summary: '等待结果', type: 'default' },
  ])('$name', ({ review, summary, type }) => {
    expect(stepSummary(aftermathSteps(review))).toEqual({ text: summary, type })
  })

  it('marks the summary step failed when the sync extracted nothing', () => {
    const steps = aftermathSteps({ ...all, bundle_extracted: false })
    expect(steps.map((step) => step.state)).toEqual(['fail', 'done', 'done', 'done', 'done', 'done', 'done', 'done'])
    expect(steps[0]).toMatchObject({ index: 1, id: 'narrative_summary', label: '摘要事件' })
    expect(steps[0]!.detail).toContain('叙事提取失败')
    expect(aftermathSteps(all)[0]!.detail).not.toContain('叙事提取失败')
  })

  it.each([
    { ratio: 0.347, text: '35%' },
    { ratio: 0, text: '0%' },
    { ratio: undefined, text: '—' },
  ])('dialogue ratio $ratio', ({ ratio, text }) => {
    expect(dialogueRatioText(ratio)).toBe(text)
  })
})
