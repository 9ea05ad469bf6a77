import type { AiSpan, StageCount } from '../../api/traceApi'
import { AI_CALL_STAGES, stageLabel } from '../../ai/aiCallStages'
import { scoreColor as sharedScoreColor } from '../../lib/storyLabels'

export type TagType = 'default' | 'info' | 'success' | 'warning' | 'error'

const KIND_TYPES: Record<string, TagType> = {
  plan: 'info',
  write: 'success',
  audit: 'warning',
  sync: 'default',
  review: 'error',
  generate: 'info',
}
const kindByKey = new Map(AI_CALL_STAGES.map((stage) => [stage.key, stage.semantic]))

/** A stage's tag colour, by its kind; stages outside the table are neutral. */
export function stageTagType(stage: string | undefined): TagType {
  const kind = stage ? kindByKey.get(stage) : undefined
  return (kind && KIND_TYPES[kind]) || 'default'
}

// Coarse stage names and the first part of stage keys that the table does not list, as the author reads them.
const STAGE_FAMILIES: Readonly<Record<string, string>> = {
  writing: '写作',
  planning: '规划',
  review: '审阅',
  audit: '审计',
  analysis: '分析',
  analyst: '分析',
  extraction: '抽取',
  bible: '圣经生成',
  knowledge: '知识抽取',
  evolution: '演化',
  memory: '记忆',
  world: '世界观',
  prop: '道具',
  reader: '读者模拟',
  dag: '工作流',
  engine: '引擎',
  pipeline: '流水线',
  blueprint: '蓝图',
  autopilot: '托管',
}

/**
 * A stage as the author reads it: the label the backend sent, else the table's label, else the label of its
 * family ("writing" → "写作"); never the key itself.
 */
export function stageDisplayLabel(stage: string | undefined, label?: string): string {
  if (label && label.trim()) return label
  const key = (stage ?? '').trim()
  if (!key) return '未标注阶段'
  const known = stageLabel(key)
  if (known !== key) return known
  return STAGE_FAMILIES[key.toLowerCase()] ?? STAGE_FAMILIES[key.split('.')[0]!.toLowerCase()] ?? '其他阶段'
}

/** Stages seen first with their counts, then every other stage of the table with "(0)". */
export function stageChoices(counts: readonly StageCount[]): Array<{ label: string; value: string }> {
  const seen = new Set(counts.map((row) => row.stage))
  return [
    ...counts.map((row) => ({
      label: `${stageDisplayLabel(row.stage, row.stage_label)} (${row.cnt})`,
      value: row.stage,
    })),
    ...AI_CALL_STAGES.filter((stage) => !seen.has(stage.key)).map((stage) => ({
      label: `${stage.label} (0)`,
      value: stage.key,
    })),
  ]
}

export const NODE_TYPES: Record<string, { label: string; type: TagType }> = {
  dag_node: { label: 'DAG', type: 'info' },
  guardrail: { label: '护栏', type: 'warning' },
  checkpoint: { label: '快照', type: 'success' },
  character_psyche: { label: '心理画像', type: 'error' },
}

export const NODE_TYPE_FILTERS = [
  { label: 'DAG 节点', value: 'dag_node' },
  { label: '质量护栏', value: 'guardrail' },
  { label: 'Checkpoint', value: 'checkpoint' },
  { label: '角色心理', value: 'character_psyche' },
]

export function nodeTypeTag(nodeType: string): { label: string; type: TagType } {
  return NODE_TYPES[nodeType] ?? { label: nodeType, type: 'default' }
}

/** Colour of a 0..1 score (the shared scale); none without a score. */
export function scoreColor(score: number | null | undefined): string | undefined {
  return score === null || score === undefined ? undefined : sharedScoreColor(score)
}

/** "—" without a score, else the score as a whole percentage. */
export function scoreText(score: number | null | undefined): string {
  return score === null || score === undefined ? '—' : String(Math.round(score * 100))
}

/** "M/D H:MM": no leading zeros but on the minutes. */
export function formatTraceTime(iso: string): string {
  const at = new Date(iso)
  if (!iso || Number.isNaN(at.getTime())) return iso
  return `${at.getMonth() + 1}/${at.getDate()} ${at.getHours()}:${String(at.getMinutes()).padStart(2, '0')}`
}

const SPAN_PHASES: Readonly<Record<string, string>> = {
  llm_request: '模型请求',
  llm_response: '模型回复',
  prompt_rendered: '提示词渲染',
  variables_validated: '变量校验',
  error: '失败',
}

/** The span's tag: its own label, else the table's label of its stage, else its step in Chinese. */
export function spanTag(span: AiSpan): { label: string; type: TagType } {
  if (span.stage_label) return { label: span.stage_label, type: stageTagType(span.stage) }
  if (span.stage) return { label: stageDisplayLabel(span.stage), type: stageTagType(span.stage) }
  return { label: SPAN_PHASES[span.phase] ?? '模型调用', type: 'default' }
}

/** A preview as shown: text as it is, structured values as indented JSON. */
export function previewText(value: unknown): string {
  if (value === null || value === undefined) return ''
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2)
}

export function spanFailed(span: AiSpan): boolean {
  return span.phase === 'error' || Boolean(span.error)
}

const CALL_ANSWERS = new Set(['llm_response', 'error'])

/**
 * One row per model call, in the order given: the request span (which holds the prompt) with its answer or
 * failure folded in. A call records its prompt rendering, request, answer and parsing as separate spans;
 * listed as they are, each call showed twice and its answer row with no prompt. Spans of the other steps are
 * left out unless they failed; an answer whose request is not in the list stands alone.
 */
export function callRows(spans: readonly AiSpan[]): AiSpan[] {
  const requests = new Map<string, AiSpan>()
  const rows: AiSpan[] = []
  for (const span of spans) {
    if (span.phase !== 'llm_request') continue
    const row = { ...span }
    requests.set(span.span_id, row)
  }
  for (const span of spans) {
    const request = span.phase === 'llm_request' ? requests.get(span.span_id) : undefined
    if (request) {
      rows.push(request)
      continue
    }
    const parent = span.parent_span_id ? requests.get(span.parent_span_id) : undefined
    if (parent && CALL_ANSWERS.has(span.phase)) {
      if (span.response_preview != null) parent.response_preview = span.response_preview
      if (span.token_input != null) parent.token_input = span.token_input
      if (span.token_output != null) parent.token_output = span.token_output
      if (span.latency_ms != null) parent.latency_ms = span.latency_ms
      if (span.error) parent.error = span.error
      if (!parent.model && span.model) parent.model = span.model
      continue
    }
    if (span.phase === 'llm_response' || spanFailed(span)) rows.push(span)
  }
  return rows
}
