import { describe, expect, it } from 'vitest'
import rules from './__fixtures__/plot_outline_rules.json'
import {
  canonicalPhase,
  defaultStageRanges,
  normalizeStagePlan,
  OUTLINE_CANONICAL_STAGES,
  outlineForEditing,
  outlineForSaving,
  outlineFromCommitResult,
  outlineFromRaw,
  rangePercentLabel,
  validateOutline,
} from './outlineRules'

const stages5 = (given: unknown[][]) =>
  given.map(([start, end], index) => ({ summary: `阶段${index + 1}`, chapter_start: start, chapter_end: end }))

describe('outline rules shared with the backend', () => {
  it.each(rules.default_ranges)('default ranges for $target chapters', ({ target, ranges, labels }) => {
    expect(defaultStageRanges(target).map((range) => [range.start, range.end])).toEqual(ranges)
    const plan = normalizeStagePlan(stages5(ranges.map(() => [null, null])) as never, target)
    expect(plan.map((stage) => stage.range_percent)).toEqual(labels)
  })

  it.each(rules.percent_labels)('$start-$end of $total is labelled $label', ({ start, end, total, label }) => {
    expect(rangePercentLabel({ chapter_start: start, chapter_end: end }, total)).toBe(label)
  })

  it.each(rules.stage_plans)(
    'given ranges for $target chapters keep or fall back, labels against the largest end',
    ({ target, given, ranges, labels }) => {
      const plan = normalizeStagePlan(stages5(given) as never, target)
      expect(plan.map((stage) => [stage.chapter_start, stage.chapter_end])).toEqual(ranges)
      expect(plan.map((stage) => stage.range_percent)).toEqual(labels)
    },
  )

  it.each(rules.phase_aliases)('"$text" names $phase', ({ text, phase }) => {
    expect(canonicalPhase(text) ?? null).toBe(phase)
  })

  it.each(rules.source_phase)('place $place given "$given_phase"', ({ place, given_phase, phase, source_phase }) => {
    const stages = stages5([
      [null, null],
      [null, null],
      [null, null],
      [null, null],
      [null, null],
    ])
    ;(stages[place - 1] as Record<string, unknown>).phase = given_phase
    const stage = normalizeStagePlan(stages as never, 100)[place - 1]!
    expect(stage.phase).toBe(phase)
    expect(stage.source_phase ?? null).toBe(source_phase)
  })

  it('legacy stage keys are the same, in the same order', () => {
    expect(Object.fromEntries(OUTLINE_CANONICAL_STAGES.map((stage) => [stage.phase, stage.keys]))).toEqual(
      rules.legacy_stage_keys,
    )
  })
})

describe('reading and editing an outline', () => {
  it('a keyed stage plan keeps its stages in position order', () => {
    const outline = outlineFromRaw({ overview: '主线', stage_plan: { stage_opening: '入门', climax: '决战' } }, 100)!
    expect(outline.main_story_overview).toBe('主线')
    const [first, second] = outline.stage_plan as [object, object]
    expect(first).toMatchObject({
      phase: 'opening',
      label: '开篇阶段',
      chapter_start: 1,
      chapter_end: 15,
      summary: '入门',
    })
    expect(second).toMatchObject({
      phase: 'development',
      label: '高潮阶段',
      chapter_start: 16,
      chapter_end: 40,
      source_phase: 'climax',
    })
  })

  it('a summary of labelled sections opens as separate fields; a single label stays one text', () => {
    const draft = outlineForEditing(
      {
        stage_plan: [
          { summary: '阶段任务：立足宗门 冲突变化：师兄发难', chapter_start: 30, chapter_end: 20 },
          { summary: '阶段任务：只有一段' },
        ],
      },
      100,
    )
    expect(draft.stage_plan![0]!).toMatchObject({
      summary: '立足宗门',
      冲突变化: '师兄发难',
      chapter_start: 1,
      chapter_end: 15,
    })
    expect(draft.stage_plan![1]!.summary).toBe('阶段任务：只有一段')
  })

  it.each([
    [{ main_story_overview: ' ', stage_plan: [] }, '请至少保留一项总纲内容'],
    [{ main_story_overview: '主线', stage_plan: [] }, '请保留并填写阶段规划'],
    [
      {
        main_story_overview: '主线',
        stage_plan: [{ label: '开篇阶段', chapter_start: 30, chapter_end: 20, summary: '有' }],
      },
      '请检查开篇阶段的起止章节',
    ],
    [
      {
        main_story_overview: '主线',
        stage_plan: [{ label: '', chapter_start: 1, chapter_end: 2, summary: ' ', key_goals: ['x'] }],
      },
      '请填写阶段的规划内容',
    ],
    [
      {
        main_story_overview: '主线',
        stage_plan: [{ label: '开篇阶段', chapter_start: 1, chapter_end: 2, summary: '有' }],
      },
      '',
    ],
  ])('validates %j', (outline, message) => {
    expect(validateOutline(outline as never)).toBe(message)
  })

  it('saving trims the texts and goals and recomputes the labels', () => {
    const saved = outlineForSaving(
      {
        main_story_overview: ' 主线 ',
        stage_plan: [{ chapter_start: 16, chapter_end: 40, summary: ' 发展 ', key_goals: [' a ', ''] }],
      },
      100,
    )
    expect(saved.main_story_overview).toBe('主线')
    expect(saved.stage_plan![0]!).toMatchObject({ range_percent: '15-40%', summary: '发展', key_goals: ['a'] })
  })

  it('a commit result gives its outline directly, through bindings, or from the accepted answer', () => {
    const outline = { main_story_overview: '主线', stage_plan: [{ summary: '一' }] }
    expect(outlineFromCommitResult({ plot_outline: outline }, [], 100)?.main_story_overview).toBe('主线')
    const bindings = [{ source_path: 'plot_outline', variable_key: 'plot.outline' }]
    expect(
      outlineFromCommitResult({ continuation: { plot_outline: outline } }, bindings, 100)?.stage_plan,
    ).toHaveLength(1)
    const accepted =
      '好的：\n```json\n' + JSON.stringify({ main_story_overview: '主线', stage_plan: [{ summary: '一' }] }) + '\n```'
    expect(outlineFromCommitResult({ accepted_content: accepted }, [], 100)?.stage_plan![0]!.chapter_end).toBe(15)
    expect(outlineFromCommitResult({ accepted_content: 'no json' }, [], 100)).toBeUndefined()
  })
})
