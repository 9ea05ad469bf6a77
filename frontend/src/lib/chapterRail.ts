/**
 * The chapter desk's rail: which beats the plan tab shows and how they read as an execution script, and the
 * after-chapter steps of the status tab. Pure functions; the panels only load and render.
 */
import { beatPhaseLabel, type TagType } from './storyLabels'

export interface RailBeat {
  description: string
  target_words: number
  focus: string
  function?: string
  pov?: string
  cast_refs?: string[]
  location_refs?: string[]
  prop_refs?: string[]
  knowledge_refs?: string[]
  visible_action?: string
  conflict?: string
  delta?: string
  handoff_to_next?: string
  must_include?: string[]
  must_not_include?: string[]
  active_action?: string
  emotion_gap?: string
  forbidden_drift?: string
}

const TEXT_FIELDS = [
  'function',
  'pov',
  'visible_action',
  'conflict',
  'delta',
  'handoff_to_next',
  'active_action',
  'emotion_gap',
  'forbidden_drift',
] as const
const LIST_FIELDS = [
  'cast_refs',
  'location_refs',
  'prop_refs',
  'knowledge_refs',
  'must_include',
  'must_not_include',
] as const
const DESCRIPTION_FIELDS = ['description', 'text', 'intent', 'scene_goal', 'summary'] as const

const text = (value: unknown): string => (typeof value === 'string' ? value.trim() : '')

function refList(value: unknown): string[] | undefined {
  if (typeof value === 'string') return value.trim() ? [value.trim()] : undefined
  if (!Array.isArray(value)) return undefined
  const items = value
    .filter((item): item is string => typeof item === 'string')
    .map((item) => item.trim())
    .filter(Boolean)
  return items.length ? items : undefined
}

/** The panel's beat reader: plain texts and objects with a description; anything else is dropped. */
export function readRailBeats(raw: unknown): RailBeat[] {
  if (!Array.isArray(raw)) return []
  const beats: RailBeat[] = []
  for (const entry of raw) {
    if (typeof entry === 'string') {
      if (entry.trim()) beats.push({ description: entry.trim(), target_words: 0, focus: 'pacing' })
      continue
    }
    if (!entry || typeof entry !== 'object' || Array.isArray(entry)) continue
    const record = entry as Record<string, unknown>
    const description = DESCRIPTION_FIELDS.map((key) => text(record[key])).find(Boolean)
    if (!description) continue
    const words = Number(record.target_words)
    const beat: RailBeat = {
      description,
      target_words: Number.isFinite(words) && words > 0 ? words : 0,
      focus: text(record.focus) || 'pacing',
    }
    for (const key of TEXT_FIELDS) {
      const value = text(record[key])
      if (value) beat[key] = value
    }
    for (const key of LIST_FIELDS) {
      const list = refList(record[key])
      if (list) beat[key] = list
    }
    beats.push(beat)
  }
  return beats
}

/** A piece worth showing: at least 2 characters with a CJK ideograph, a Latin letter or a digit. */
export function isMeaningful(piece: string): boolean {
  const trimmedPiece = piece.trim()
  return [...trimmedPiece].length >= 2 && /[\u4e00-\u9fffA-Za-z0-9]/.test(trimmedPiece)
}

const MAX_OUTLINE_SENTENCES = 48

/** The outline as sentences: a line of several meaningful pieces gives its pieces, else itself. */
export function outlineSentences(outline: unknown): string[] {
  const sentences: string[] = []
  for (const line of text(outline).split('\n')) {
    const trimmedLine = line.trim()
    if (!trimmedLine) continue
    const pieces = trimmedLine
      .split(/[；;。！？!?]+/)
      .map((piece) => piece.trim())
      .filter(isMeaningful)
    const taken = pieces.length <= 1 ? (isMeaningful(trimmedLine) ? [trimmedLine] : []) : pieces
    for (const sentence of taken) {
      if (sentences.length >= MAX_OUTLINE_SENTENCES) return sentences
      sentences.push(sentence)
    }
  }
  return sentences
}

const outlineBeat = (sentence: string): RailBeat => ({ description: sentence, target_words: 0, focus: 'outline_ref' })

export type ScriptSource = '已落库节拍' | '章纲预览' | '流式规划' | '本地缓存' | '结构章纲' | '待规划'

export interface PlanInput {
  chapterNumber: number
  knowledgeBeats: unknown
  deskBeatSet: { chapterNumber: number; beats: unknown[] } | null
  cachedBeats: unknown
  outline: string
  planFailed: boolean
  outlinePlanMode?: string | null
  autopilotOutlinePlanFailed?: boolean
  preplanFailedForCurrent?: boolean
}

export interface PlanView {
  beats: RailBeat[]
  preview: boolean
  needsResplit: boolean
  source: ScriptSource
  outlineSentenceCount: number
}

/** Which beats the plan tab shows for the chapter, where they come from, and whether they need splitting. */
export function planView(input: PlanInput): PlanView {
  const knowledge = readRailBeats(input.knowledgeBeats)
  const desk = input.deskBeatSet?.chapterNumber === input.chapterNumber ? readRailBeats(input.deskBeatSet.beats) : []
  const cached = readRailBeats(input.cachedBeats)
  const chapterBeats = knowledge.length ? knowledge : desk.length ? desk : cached
  const sentences = outlineSentences(input.outline)
  let beats: RailBeat[] = []
  if (chapterBeats.length > 1) beats = chapterBeats
  else if (input.planFailed && sentences.length > 1) beats = sentences.map(outlineBeat)
  else if (chapterBeats.length === 1) beats = chapterBeats
  else if (input.planFailed && sentences.length) beats = sentences.map(outlineBeat)
  const preview = beats.length > 0 && beats.every((beat) => beat.focus === 'outline_ref')
  const mode = (input.outlinePlanMode ?? '').trim()
  const needsResplit =
    !preview &&
    beats.length === 1 &&
    (mode === 'raw_outline_single' ||
      mode === 'error_single_outline' ||
      Boolean(input.autopilotOutlinePlanFailed) ||
      Boolean(input.preplanFailedForCurrent))
  let source: ScriptSource = '待规划'
  if (knowledge.length) source = '已落库节拍'
  else if (preview) source = '章纲预览'
  else if (desk.length) source = '流式规划'
  else if (beats.length) source = '本地缓存'
  else if (text(input.outline)) source = '结构章纲'
  return { beats, preview, needsResplit, source, outlineSentenceCount: sentences.length }
}

const ENTITY_MARKUP = /\[\[[^\]:|]+:[^\]|]*\|([^\]]*)\]\]/g
const ENTITY_IDS = /\b(?:novel|char|loc|prop|faction|clue|skill|system)-[A-Za-z0-9_-]+/g

/** A script line without entity markup, ids, bullets and numbering; "|" spaced. */
export function cleanScriptLine(line: string): string {
  return line
    .replace(ENTITY_MARKUP, '$1')
    .replace(ENTITY_IDS, '')
    .replace(/\s+/g, ' ')
    .replace(/^[\s\-*•·\d.、]+/, '')
    .replace(/\s*\|\s*/g, ' | ')
    .trim()
}

const FOLLOW_ON = '【随后，紧接着写】'
const OUTLINE_EXCERPT = '【章纲节选·须落实】'
const MAX_OUTLINE_LINES = 24

/** The numbered lines of the shown beats; without beats the meaningful outline lines (at most 24). */
export function scriptLines(beats: RailBeat[], outline: string): string[] {
  if (!beats.length) {
    return text(outline)
      .split('\n')
      .map((line) => line.trim())
      .filter(isMeaningful)
      .slice(0, MAX_OUTLINE_LINES)
  }
  return beats.map((beat, index) => {
    let description = beat.description
    const cut = description.indexOf(FOLLOW_ON)
    if (cut >= 0) description = description.slice(0, cut)
    description = description
      .split('\n')
      .filter((line) => !line.includes(OUTLINE_EXCERPT))
      .join('\n')
      .trim()
    const head = [
      beat.function ? beatPhaseLabel(beat.function) : '',
      beat.target_words > 0 ? `${beat.target_words}字` : '',
    ]
      .filter(Boolean)
      .join(' / ')
    return `${index + 1}. ${head ? `${head}：` : ''}${description}`
  })
}

export interface ScriptSection {
  title: string
  lines: string[]
}

const SECTION_HEAD = /^(?:[一二三四五六七八九十]+|\d+)[、.．](.*)$/
const MAX_SECTION_LINES = 6
const MAX_SECTIONS = 4

/** The script in titled sections (at most 4 of at most 6 lines); else three equal parts. */
export function scriptSections(lines: string[]): ScriptSection[] {
  const cleaned = lines.map(cleanScriptLine).filter(Boolean)
  const sections: ScriptSection[] = [{ title: '执行概要', lines: [] }]
  for (const line of cleaned) {
    const head = SECTION_HEAD.exec(line)
    if (head) {
      const title = (head[1] ?? '')
        .trim()
        .replace(/[:：]$/, '')
        .trim()
      sections.push({ title: title || '执行段落', lines: [] })
      continue
    }
    const current = sections[sections.length - 1]!
    if (current.lines.length < MAX_SECTION_LINES) current.lines.push(line)
  }
  const filled = sections.filter((section) => section.lines.length)
  if (filled.length) return filled.slice(0, MAX_SECTIONS)
  if (!cleaned.length) return []
  const size = Math.max(1, Math.ceil(cleaned.length / 3))
  return ['开场', '推进', '收束']
    .map((title, part) => ({ title, lines: cleaned.slice(part * size, (part + 1) * size) }))
    .filter((section) => section.lines.length)
}

/** A section line in readable form: "head；others" or, for a transition head, "head：others". */
export function readableScriptLine(line: string): string {
  const parts = line
    .split('|')
    .map((part) => part.trim())
    .filter((part) => part && part !== '（无）' && part !== '(无)')
  if (parts.length <= 1) return cleanScriptLine(line)
  const [head, ...rest] = parts as [string, ...string[]]
  const others = rest.filter(isMeaningful)
  if (!others.length) return head
  if (/^对话\d+[:：]/.test(head)) return `${head}；${others.join('；')}`
  if (head.includes('→')) return `${head}：${others.join('；')}`
  return `${head}；${others.join('；')}`
}

/** The empty note of the script card. */
export function emptyScriptNote(options: {
  planFailed: boolean
  outlineSentenceCount: number
  finishedHere: boolean
}): string {
  if (options.planFailed && options.outlineSentenceCount > 0) return '章前规划失败，但章纲无法拆出有效预览句段'
  if (options.finishedHere) return '本轮流式未产出指挥器节拍；可重试生成'
  if (options.outlineSentenceCount > 0)
    return '暂无指挥器节拍（托管已停止或未执行章前拆拍）；可重新启动托管或使用流式生成'
  return '暂无章节执行剧本：请先完成幕规划'
}

export type StepState = 'done' | 'fail' | 'pending'

export interface AftermathStep {
  index: number
  id: string
  label: string
  detail: string
  state: StepState
}

const STEPS: Array<{ id: string; label: string; detail: string; fields: string[]; failsWhenFalse?: boolean }> = [
  {
    id: 'narrative_summary',
    label: '摘要事件',
    detail: '章节摘要、事件、场景信号写入叙事层',
    fields: ['narrative_sync_ok'],
    failsWhenFalse: true,
  },
  {
    id: 'beat_sections',
    label: '叙事节拍',
    detail: '大纲段落与 beat_sections 对齐',
    fields: ['narrative_sync_ok'],
    failsWhenFalse: true,
  },
  { id: 'vector_index', label: '向量索引', detail: '章节语义检索索引可被后续上下文命中', fields: ['vector_stored'] },
  { id: 'foreshadow', label: '伏笔账本', detail: '埋线、兑现、回收信号进入账本', fields: ['foreshadow_stored'] },
  { id: 'kg_triples', label: 'KG 关系条目', detail: '人物、地点、道具与关系事实抽取', fields: ['triples_extracted'] },
  { id: 'causal_edges', label: '因果边', detail: '动作后果、承诺兑现链路更新', fields: ['causal_edges_stored'] },
  {
    id: 'character_state',
    label: '角色状态',
    detail: '角色关系、情绪与立场突变投影',
    fields: ['character_mutations_stored', 'character_reconcile_ok'],
  },
  {
    id: 'narrative_debt',
    label: '叙事债务',
    detail: '未兑现承诺、风险与后续压力更新',
    fields: ['debt_updated', 'evolution_snapshot_ok'],
  },
]

/** What the author reads at the summary step when the sync's extraction gave nothing readable. */
export const EXTRACTION_FAILED_DETAIL =
  '叙事提取失败：模型的回答里没有可读的结构化结果，本章摘要、伏笔、时间线未写入。请检查模型设置后重新保存本章，章后分析会重跑'

/**
 * The eight after-chapter steps of a review. A sync that ran without extracting anything
 * (`bundle_extracted` false) learnt nothing about the chapter: its summary step is failed, not done.
 */
export function aftermathSteps(review: Record<string, unknown> | null | undefined): AftermathStep[] {
  const record = review ?? {}
  return STEPS.map((step, position) => {
    const done = step.fields.some((key) => record[key] === true)
    let state: StepState = done ? 'done' : step.failsWhenFalse && record[step.fields[0]!] === false ? 'fail' : 'pending'
    let detail = step.detail
    if (step.id === 'narrative_summary' && record.bundle_extracted === false) {
      state = 'fail'
      detail = EXTRACTION_FAILED_DETAIL
    }
    return { index: position + 1, id: step.id, label: step.label, detail, state }
  })
}

/** The steps' summary tag. */
export function stepSummary(steps: AftermathStep[]): { text: string; type: TagType } {
  const failed = steps.filter((step) => step.state === 'fail').length
  const done = steps.filter((step) => step.state === 'done').length
  if (failed) return { text: `${failed} 项需复查`, type: 'warning' }
  if (done === steps.length) return { text: '全部完成', type: 'success' }
  if (done) return { text: `${done}/${steps.length} 已确认`, type: 'info' }
  return { text: '等待结果', type: 'default' }
}

/** The colour of a quality score bar. */
export function scoreColour(score: number): string {
  if (score > 0.7) return '#10b981'
  if (score > 0.4) return '#f59e0b'
  return '#ef4444'
}

/** "35%" for 0.347; "—" without a number. */
export function dialogueRatioText(ratio: unknown): string {
  return typeof ratio === 'number' && Number.isFinite(ratio) ? `${Math.round(ratio * 100)}%` : '—'
}

/** The review time as month, day, hour and minute (zh-CN); the raw text when it is no time. */
export function reviewTimeText(at: unknown): string {
  if (typeof at !== 'string' || !at) return ''
  const when = new Date(at)
  if (Number.isNaN(when.getTime())) return at
  return when.toLocaleString('zh-CN', {
    month: 'numeric',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hour12: false,
  })
}
