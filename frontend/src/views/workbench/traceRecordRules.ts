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

/** Stages seen first with their counts, then every other stage of the table with "(0)". */
export function stageChoices(counts: readonly StageCount[]): Array<{ label: string; value: string }> {
  const seen = new Set(counts.map((row) => row.stage))
  return [
    ...counts.map((row) => ({ label: `${row.stage_label || row.stage} (${row.cnt})`, value: row.stage })),
    ...AI_CALL_STAGES.filter((stage) => !seen.has(stage.key)).map((stage) => ({ label: `${stage.label} (0)`, value: stage.key })),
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

/** The span's tag: its own label, else the table's label of its stage, else its phase. */
export function spanTag(span: AiSpan): { label: string; type: TagType } {
  if (span.stage_label) return { label: span.stage_label, type: stageTagType(span.stage) }
  if (span.stage) return { label: stageLabel(span.stage), type: stageTagType(span.stage) }
  return { label: span.phase, type: 'default' }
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
