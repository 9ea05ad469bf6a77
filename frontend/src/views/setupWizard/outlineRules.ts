/**
 * Rules of the plot-outline step: default chapter ranges, percent labels, phase aliases, legacy stage keys and
 * the conversions between a loosely shaped outline, the editor draft and what is saved. The ranges, labels,
 * aliases and legacy keys must match the backend's normaliser; both sides test against
 * __fixtures__/plot_outline_rules.json.
 */
import type { PlotOutlineItem, PlotOutlineStageItem } from '../../api/storyGeneration'
import { parseLooseJsonObject, resolveOutputBindings, type OutputBindingLike } from './invocationResults'

export interface CanonicalStage {
  phase: string
  label: string
  range_percent: string
  fraction: number
  keys: string[]
}

export const OUTLINE_CANONICAL_STAGES: readonly CanonicalStage[] = [
  {
    phase: 'opening',
    label: '开篇阶段',
    range_percent: '1-15%',
    fraction: 0.15,
    keys: ['stage_opening_1_15', 'stage_opening', 'opening'],
  },
  {
    phase: 'development',
    label: '发展阶段',
    range_percent: '15-40%',
    fraction: 0.4,
    keys: ['stage_develop_15_40', 'stage_develop', 'development'],
  },
  {
    phase: 'deepening',
    label: '深化阶段',
    range_percent: '40-70%',
    fraction: 0.7,
    keys: ['stage_deepen_40_70', 'stage_deepen', 'deepening'],
  },
  {
    phase: 'climax',
    label: '高潮阶段',
    range_percent: '70-90%',
    fraction: 0.9,
    keys: ['stage_climax_70_90', 'stage_climax', 'climax'],
  },
  {
    phase: 'ending',
    label: '收尾阶段',
    range_percent: '90-100%',
    fraction: 1,
    keys: ['stage_end_90_100', 'stage_end', 'stage_ending', 'ending'],
  },
]

export const OUTLINE_STAGE_FRACTIONS = OUTLINE_CANONICAL_STAGES.map((stage) => stage.fraction)

export const outlinePhaseAliases: Record<string, readonly string[]> = {
  opening: ['opening', 'open', 'start', 'beginning', 'setup', '开篇', '开篇阶段', '开局', '起始'],
  development: ['development', 'develop', 'rising', 'rising_action', '发展', '发展阶段', '展开'],
  deepening: ['deepening', 'deepen', 'middle', 'mid', '深化', '深化阶段', '深入'],
  climax: ['climax', 'peak', 'high', '高潮', '高潮阶段', '爆发'],
  ending: ['ending', 'end', 'finale', 'resolution', '收尾', '收尾阶段', '结尾', '结局'],
}

const aliasToPhase = new Map<string, string>(
  Object.entries(outlinePhaseAliases).flatMap(([phase, aliases]) => aliases.map((alias) => [alias, phase] as const)),
)

/** The canonical phase a text names. Each hyphen and blank becomes one underscore, exactly as the backend does. */
export function canonicalPhase(text: unknown): string | undefined {
  if (typeof text !== 'string') return undefined
  return aliasToPhase.get(text.trim().toLowerCase().replace(/[- ]/g, '_'))
}

/** Rounds to the nearest whole number; an exact half goes to the even neighbour (the backend's rounding). */
export function roundHalfEven(value: number): number {
  const floor = Math.floor(value)
  const rest = value - floor
  if (rest > 0.5) return floor + 1
  if (rest < 0.5) return floor
  return floor % 2 === 0 ? floor : floor + 1
}

export interface ChapterRange {
  start: number
  end: number
}

/** Default ranges of the five stages for a book of `total` chapters (at least five). */
export function defaultStageRanges(total: unknown): ChapterRange[] {
  let target = Math.trunc(Number(total))
  if (!Number.isFinite(target) || target === 0) target = 100
  target = Math.max(5, target)
  const ranges: ChapterRange[] = []
  let previousEnd = 0
  OUTLINE_STAGE_FRACTIONS.forEach((fraction, index) => {
    const after = OUTLINE_STAGE_FRACTIONS.length - 1 - index
    const end =
      after === 0 ? target : Math.min(Math.max(previousEnd + 1, roundHalfEven(target * fraction)), target - after)
    ranges.push({ start: previousEnd + 1, end })
    previousEnd = end
  })
  return ranges
}

function positiveWhole(value: unknown): number | undefined {
  if (value === null || value === undefined || value === '' || typeof value === 'boolean') return undefined
  const number = typeof value === 'number' ? value : Number(String(value).trim())
  if (!Number.isFinite(number)) return undefined
  const whole = Math.trunc(number)
  return whole > 0 ? whole : undefined
}

/** "{a}-{b}%" of a range in a book of `total` chapters, else the stage's own text (or empty). */
export function rangePercentLabel(stage: PlotOutlineStageItem, total: number): string {
  const n = Math.max(1, Number(total) || 1)
  const start = Number(stage.chapter_start)
  const end = Number(stage.chapter_end)
  if (!(start > 0) || !(end > 0)) return typeof stage.range_percent === 'string' ? stage.range_percent : ''
  const a = Math.min(100, Math.max(1, Math.trunc(((start - 1) / n) * 100)))
  const b = Math.max(a, Math.min(100, Math.trunc((end / n) * 100)))
  return `${a}-${b}%`
}

/** The total the labels are computed against: the target, or a larger end that a stage gives. */
export function labelTotal(stages: readonly PlotOutlineStageItem[], total: number): number {
  let largest = Math.max(1, Math.trunc(Number(total)) || 1)
  for (const stage of stages) {
    const end = stage && typeof stage === 'object' ? positiveWhole(stage.chapter_end) : undefined
    if (end && end > largest) largest = end
  }
  return largest
}

const textOf = (value: unknown): string =>
  value === null || value === undefined
    ? ''
    : typeof value === 'string'
      ? value
      : typeof value === 'object'
        ? JSON.stringify(value)
        : String(value)

export function normalizeStagePlan(stages: readonly PlotOutlineStageItem[], total: number): PlotOutlineStageItem[] {
  const defaults = defaultStageRanges(total)
  const target = Math.max(5, Math.trunc(Number(total)) || 100)
  const labelsAgainst = labelTotal(stages, total)
  return stages.map((stage, index) => {
    const canonical = OUTLINE_CANONICAL_STAGES[index]
    // Each missing number takes its default alone, as the backend does; a pair that still runs backwards
    // falls back whole, so the editor opens on a usable range (saving such a typed pair is refused).
    const fallback = defaults[index] ?? { start: index + 1, end: Math.max(index + 1, target) }
    let start = positiveWhole(stage.chapter_start) ?? fallback.start
    let end = positiveWhole(stage.chapter_end) ?? fallback.end
    if (start > end) {
      start = fallback.start
      end = fallback.end
    }
    const next: PlotOutlineStageItem = { ...stage, chapter_start: start, chapter_end: end }
    next.phase = canonical ? canonical.phase : stage.phase
    const ownLabel = typeof stage.label === 'string' && stage.label.trim() ? stage.label : undefined
    next.label = ownLabel ?? canonical?.label ?? ''
    const ownPhaseText = typeof stage.phase === 'string' && stage.phase.trim() ? stage.phase : ownLabel
    const named = canonicalPhase(ownPhaseText)
    if (canonical && named && named !== canonical.phase && next.source_phase === undefined)
      next.source_phase = ownPhaseText
    next.range_percent = rangePercentLabel(next, labelsAgainst) || textOf(stage.range_percent)
    return next
  })
}

export const STAGE_SECTION_LABELS = [
  '阶段任务',
  '冲突变化',
  '角色成长',
  '关键剧情节点',
  '关键剧情',
  '核心冲突',
  '预期结局',
] as const
const sectionPattern = new RegExp(`(${STAGE_SECTION_LABELS.join('|')})\\s*[:：]`, 'g')

/** Splits a summary made of labelled sections; the "阶段任务" section becomes `summary`. */
export function splitStageSummary(summary: string): Record<string, string> {
  const matches = [...summary.matchAll(sectionPattern)]
  if (matches.length < 2) return {}
  const sections: Record<string, string> = {}
  matches.forEach((match, index) => {
    const from = (match.index ?? 0) + match[0].length
    const to = index + 1 < matches.length ? (matches[index + 1]?.index ?? summary.length) : summary.length
    const text = summary.slice(from, to).trim()
    if (!text) return
    sections[match[1] === '阶段任务' ? 'summary' : (match[1] ?? '')] = text
  })
  return sections
}

export const emptyOutline = (): PlotOutlineItem => ({
  main_story_overview: '',
  core_conflict: '',
  expected_ending: '',
  stage_plan: [],
})

export function outlineForEditing(outline: PlotOutlineItem | null | undefined, total: number): PlotOutlineItem {
  if (!outline) return emptyOutline()
  const copy: PlotOutlineItem = {
    ...outline,
    main_story_overview: textOf(outline.main_story_overview),
    core_conflict: textOf(outline.core_conflict),
    expected_ending: textOf(outline.expected_ending),
  }
  const stages = (Array.isArray(outline.stage_plan) ? outline.stage_plan : []).map((stage) => {
    const summary = textOf(stage.summary)
    const sections = splitStageSummary(summary)
    return {
      ...sections,
      ...stage,
      label: textOf(stage.label),
      range_percent: textOf(stage.range_percent),
      summary: sections.summary ?? summary,
      key_goals: Array.isArray(stage.key_goals) ? [...stage.key_goals] : [],
    } as PlotOutlineStageItem
  })
  copy.stage_plan = normalizeStagePlan(stages, total)
  return copy
}

export function outlineForSaving(draft: PlotOutlineItem, total: number): PlotOutlineItem {
  const stages = Array.isArray(draft.stage_plan) ? draft.stage_plan : []
  const against = labelTotal(stages, total)
  return {
    ...draft,
    main_story_overview: textOf(draft.main_story_overview).trim(),
    core_conflict: textOf(draft.core_conflict).trim(),
    expected_ending: textOf(draft.expected_ending).trim(),
    stage_plan: stages.map((stage) => {
      const next: PlotOutlineStageItem = { ...stage }
      if (typeof stage.chapter_start !== 'number') delete next.chapter_start
      if (typeof stage.chapter_end !== 'number') delete next.chapter_end
      next.range_percent = rangePercentLabel(next, against) || textOf(stage.range_percent)
      next.summary = textOf(stage.summary).trim()
      next.key_goals = (Array.isArray(stage.key_goals) ? stage.key_goals : [])
        .map((goal) => textOf(goal).trim())
        .filter(Boolean)
      return next
    }),
  }
}

const STAGE_FIXED_KEYS = new Set(['phase', 'label', 'range_percent', 'chapter_start', 'chapter_end', 'key_goals'])
const STAGE_FIRST_KEYS = ['summary', '冲突变化', '角色成长', '关键剧情节点']
const TOP_FIRST_KEYS = ['main_story_overview', 'core_conflict', 'expected_ending']

function ordered(keys: string[], first: string[]): string[] {
  return [...first.filter((key) => keys.includes(key)), ...keys.filter((key) => !first.includes(key))]
}

export const outlineTopKeys = (draft: PlotOutlineItem) =>
  ordered(
    Object.keys(draft).filter((key) => key !== 'stage_plan'),
    TOP_FIRST_KEYS,
  )
export const stageContentKeys = (stage: PlotOutlineStageItem) =>
  ordered(
    Object.keys(stage).filter((key) => !STAGE_FIXED_KEYS.has(key)),
    STAGE_FIRST_KEYS,
  )

export const outlineFieldLabels: Record<string, string> = {
  main_story_overview: '故事主线概述',
  core_conflict: '核心冲突',
  expected_ending: '预期结局',
  summary: '阶段任务',
}
export const outlineFieldLabel = (key: string) => outlineFieldLabels[key] ?? key

/** Shows a value in a text area: text as it is, structures as indented JSON. */
export const editorText = (value: unknown) =>
  value === null || value === undefined
    ? ''
    : typeof value === 'object'
      ? JSON.stringify(value, null, 2)
      : String(value)

const isBlank = (value: unknown) => editorText(value).trim() === ''

/** The first problem of an outline about to be saved, or empty. */
export function validateOutline(outline: PlotOutlineItem): string {
  const hasText = Object.entries(outline).some(
    ([key, value]) => key !== 'stage_plan' && typeof value === 'string' && value.trim() !== '',
  )
  if (!hasText) return '请至少保留一项总纲内容'
  const stages = Array.isArray(outline.stage_plan) ? outline.stage_plan : []
  if (!stages.length) return '请保留并填写阶段规划'
  const labelOf = (stage: PlotOutlineStageItem) =>
    typeof stage.label === 'string' && stage.label.trim() ? stage.label : '阶段'
  for (const stage of stages) {
    const start = stage.chapter_start
    const end = stage.chapter_end
    if (
      typeof start !== 'number' ||
      typeof end !== 'number' ||
      !Number.isFinite(start) ||
      !Number.isFinite(end) ||
      start < 1 ||
      end < 1 ||
      start > end
    ) {
      return `请检查${labelOf(stage)}的起止章节`
    }
  }
  for (const stage of stages) {
    if (stageContentKeys(stage).every((key) => isBlank(stage[key]))) return `请填写${labelOf(stage)}的规划内容`
  }
  return ''
}

// ---- reading loosely shaped outlines ------------------------------------------------------------------------

const OVERVIEW_KEYS = [
  'main_story_overview',
  'outline_main',
  'main_axis',
  'overview',
  'story_overview',
  '故事主线概述',
  '主线概述',
  '故事概述',
]
const ENDING_KEYS = [
  'expected_ending',
  'ending_expect',
  'ending_expectation',
  'expectedEnding',
  'ending',
  'finale',
  '预期结局',
  '预期结尾',
  '结局预期',
  '故事最终走向',
]
const CONFLICT_KEYS = ['core_conflict', 'coreConflict', 'conflict', 'main_conflict', '核心冲突', '核心矛盾', '核心对抗']
const STAGE_PLAN_KEYS = ['stage_plan', 'stages', '阶段规划']

const isObject = (value: unknown): value is Record<string, unknown> =>
  Boolean(value) && typeof value === 'object' && !Array.isArray(value)
const isEmptyValue = (value: unknown) =>
  value === null ||
  value === undefined ||
  value === '' ||
  (Array.isArray(value) && value.length === 0) ||
  (isObject(value) && Object.keys(value).length === 0)

function firstText(raw: Record<string, unknown>, keys: string[]): string {
  for (const key of keys) {
    const value = raw[key]
    if (value === null || value === undefined) continue
    const text = editorText(value).trim()
    if (text) return text
  }
  return ''
}

function stagesFromKeyed(plan: Record<string, unknown>): PlotOutlineStageItem[] {
  const stages: PlotOutlineStageItem[] = []
  for (const canonical of OUTLINE_CANONICAL_STAGES) {
    const key = canonical.keys.find((candidate) => !isEmptyValue(plan[candidate]))
    if (!key) continue
    const value = plan[key]
    if (isObject(value)) {
      stages.push({
        ...value,
        phase: canonical.phase,
        label: typeof value.label === 'string' && value.label.trim() ? value.label : canonical.label,
        range_percent:
          typeof value.range_percent === 'string' && value.range_percent
            ? value.range_percent
            : canonical.range_percent,
      })
    } else {
      stages.push({
        phase: canonical.phase,
        label: canonical.label,
        range_percent: canonical.range_percent,
        summary: editorText(value).trim(),
        key_goals: [],
      })
    }
  }
  return stages.filter((stage) => textOf(stage.summary).trim() !== '')
}

export function outlineFromRaw(raw: unknown, total: number): PlotOutlineItem | undefined {
  if (!isObject(raw)) return undefined
  let stages: PlotOutlineStageItem[] = []
  const planKey = STAGE_PLAN_KEYS.find((key) => !isEmptyValue(raw[key]))
  if (planKey) {
    const plan = raw[planKey]
    if (Array.isArray(plan)) stages = plan.filter(isObject) as PlotOutlineStageItem[]
    else if (isObject(plan)) stages = stagesFromKeyed(plan)
  }
  return {
    ...raw,
    main_story_overview: firstText(raw, OVERVIEW_KEYS),
    expected_ending: firstText(raw, ENDING_KEYS),
    core_conflict: firstText(raw, CONFLICT_KEYS),
    stage_plan: normalizeStagePlan(stages, total),
  }
}

const hasStages = (outline: PlotOutlineItem | undefined): outline is PlotOutlineItem =>
  Boolean(outline?.stage_plan?.length)
const hasOverviewAndStages = (outline: PlotOutlineItem | undefined): outline is PlotOutlineItem =>
  hasStages(outline) && textOf(outline.main_story_overview).trim() !== ''

export function outlineFromBindings(
  result: unknown,
  bindings: readonly OutputBindingLike[],
  total: number,
): PlotOutlineItem | undefined {
  const { byVariableKey } = resolveOutputBindings(result, bindings)
  const whole = byVariableKey['plot.outline']
  if (isObject(whole)) return outlineFromRaw(whole, total)
  const parts: Record<string, unknown> = {}
  const pieces: [string, string][] = [
    ['plot.stage_plan', 'stage_plan'],
    ['plot.main_story_overview', 'main_story_overview'],
    ['plot.expected_ending', 'expected_ending'],
    ['plot.core_conflict', 'core_conflict'],
  ]
  for (const [variable, key] of pieces) if (variable in byVariableKey) parts[key] = byVariableKey[variable]
  return Object.keys(parts).length ? outlineFromRaw(parts, total) : undefined
}

export function outlineFromCommitResult(
  result: unknown,
  bindings: readonly OutputBindingLike[],
  total: number,
): PlotOutlineItem | undefined {
  if (!isObject(result)) return undefined
  if (isObject(result.plot_outline)) return outlineFromRaw(result.plot_outline, total)
  if (bindings.length) {
    const bound = outlineFromBindings(result, bindings, total)
    if (hasStages(bound)) return bound
  }
  const continuation = result.continuation
  if (isObject(continuation)) {
    if (isObject(continuation.plot_outline)) return outlineFromRaw(continuation.plot_outline, total)
    const bound = bindings.length ? outlineFromBindings(continuation, bindings, total) : undefined
    if (hasStages(bound)) return bound
    const raw = outlineFromRaw(continuation, total)
    if (hasOverviewAndStages(raw)) return raw
  }
  if (typeof result.accepted_content === 'string') {
    const parsed = parseLooseJsonObject(result.accepted_content)
    if (parsed) {
      const bound = bindings.length ? outlineFromBindings(parsed, bindings, total) : undefined
      if (hasStages(bound)) return bound
      if (isObject(parsed.plot_outline)) return outlineFromRaw(parsed.plot_outline, total)
      const raw = outlineFromRaw(parsed, total)
      if (hasOverviewAndStages(raw)) return raw
    }
  }
  return undefined
}
