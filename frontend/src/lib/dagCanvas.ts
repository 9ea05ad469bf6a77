/**
 * Pure rules of the workflow-graph canvas: state, category and condition texts, metric lines, the context menu's
 * placement, and the live bridge's rules (log frame → node events, queue collapse, retry delays).
 */

export type NodeRunStatus =
  'idle' | 'pending' | 'running' | 'success' | 'warning' | 'error' | 'bypassed' | 'disabled' | 'completed'
export type TagType = 'default' | 'info' | 'success' | 'warning' | 'error'

export const NODE_STATE_TEXTS: Readonly<Record<NodeRunStatus, { label: string; panel: string; tag: TagType }>> = {
  idle: { label: '空闲', panel: '⏹ 空闲', tag: 'default' },
  pending: { label: '等待中', panel: '⏳ 等待中', tag: 'default' },
  running: { label: '运行中', panel: '▶️ 运行中', tag: 'info' },
  success: { label: '成功', panel: '成功', tag: 'success' },
  warning: { label: '警告', panel: '警告', tag: 'warning' },
  error: { label: '错误', panel: '错误', tag: 'error' },
  bypassed: { label: '已旁路', panel: '⏭ 已旁路', tag: 'default' },
  disabled: { label: '已禁用', panel: '已禁用', tag: 'default' },
  completed: { label: '已完成', panel: '已完成', tag: 'success' },
}

const isRunStatus = (value: unknown): value is NodeRunStatus => typeof value === 'string' && value in NODE_STATE_TEXTS

/** A disabled node reads "disabled" whatever it last did; a node never reported reads "idle". */
export function displayState(enabled: boolean, status: unknown): NodeRunStatus {
  if (!enabled) return 'disabled'
  return isRunStatus(status) ? status : 'idle'
}

export const CATEGORY_TEXTS: Readonly<Record<string, { label: string; tag: TagType; color: string }>> = {
  context: { label: '上下文注入', tag: 'default', color: '#8b5cf6' },
  execution: { label: '执行与生成', tag: 'info', color: 'var(--color-info)' },
  validation: { label: '校验与监控', tag: 'warning', color: 'var(--color-warning)' },
  gateway: { label: '网关与熔断', tag: 'error', color: 'var(--color-danger)' },
}

export const categoryLabel = (category: unknown): string =>
  (typeof category === 'string' && CATEGORY_TEXTS[category]?.label) || String(category ?? '')

const CONDITION_LABELS: Readonly<Record<string, string>> = {
  on_success: '成功',
  on_error: '错误',
  on_drift_alert: '文风偏离',
  on_no_drift: '文风正常',
  on_breaker_open: '熔断',
  on_breaker_closed: '正常',
  on_review_approved: '审批通过',
  on_review_rejected: '审批拒绝',
}

export const isConditional = (condition: unknown): boolean =>
  typeof condition === 'string' && condition !== '' && condition !== 'always'

/** The label drawn at an edge's midpoint; unconditional edges carry none. */
export function conditionLabel(condition: unknown): string {
  if (!isConditional(condition)) return ''
  return CONDITION_LABELS[condition as string] ?? (condition as string)
}

export const PORT_COLORS: Readonly<Record<string, string>> = {
  text: 'var(--dag-port-text)',
  json: 'var(--dag-port-json)',
  score: 'var(--dag-port-score)',
  boolean: 'var(--dag-port-boolean)',
  list: 'var(--dag-port-list)',
  prompt: 'var(--dag-port-prompt)',
}
export const portColor = (dataType: unknown): string =>
  PORT_COLORS[String(dataType)] ?? 'var(--color-text-muted, #94a3b8)'

/** "1.5s" above a second, else whole milliseconds. */
export function durationText(ms: number): string {
  return ms > 1000 ? `${(ms / 1000).toFixed(1)}s` : `${Math.round(ms)}ms`
}

export type MetricTone = 'success' | 'warning' | 'danger' | 'info'
export interface MetricLine {
  label: string
  value: string
  tone: MetricTone | 'muted'
}

const num = (value: unknown): number | undefined =>
  typeof value === 'number' && Number.isFinite(value) ? value : undefined

/** At most three lines, in the fixed order the node drawing shows them. */
export function metricLines(
  nodeType: string,
  metrics: Record<string, unknown> | undefined,
  durationMs: unknown,
): MetricLine[] {
  const lines: MetricLine[] = []
  const m = metrics ?? {}
  const drift = num(m.drift_score)
  if (nodeType === 'val_style' && drift !== undefined)
    lines.push({ label: '偏离度', value: drift.toFixed(2), tone: drift > 0.5 ? 'warning' : 'success' })
  const composite = num(m.composite)
  if (nodeType === 'val_tension' && composite !== undefined)
    lines.push({ label: '综合张力', value: composite.toFixed(0), tone: composite < 30 ? 'warning' : 'success' })
  const severity = num(m.severity_score)
  if (nodeType === 'val_anti_ai' && severity !== undefined)
    lines.push({ label: 'AI味', value: severity.toFixed(1), tone: severity > 5 ? 'danger' : 'success' })
  const words = num(m.word_count)
  if (nodeType === 'exec_writer' && words !== undefined)
    lines.push({ label: '字数', value: String(Math.round(words)), tone: 'info' })
  const duration = num(durationMs)
  if (duration !== undefined && duration > 0)
    lines.push({ label: '耗时', value: durationText(duration), tone: 'muted' })
  return lines.slice(0, 3)
}

export const MENU_WIDTH_ROOM = 200
export const MENU_HEIGHT_ROOM = 150

/** Keeps the context menu inside the window: its left edge at most 200 px and its top 150 px from the far edges. */
export function clampMenu(
  x: number,
  y: number,
  windowWidth: number,
  windowHeight: number,
): { left: number; top: number } {
  return { left: Math.min(x, windowWidth - MENU_WIDTH_ROOM), top: Math.min(y, windowHeight - MENU_HEIGHT_ROOM) }
}

/** The prompt source tag of the detail panel. */
export function promptSourceTag(source: unknown): { label: string; tag: TagType } {
  switch (source) {
    case 'library':
      return { label: 'Vellumor 广场', tag: 'success' }
    case 'config':
      return { label: '节点配置', tag: 'info' }
    case 'meta':
      return { label: '节点默认', tag: 'default' }
    case 'none':
      return { label: '无', tag: 'warning' }
    default:
      return { label: String(source ?? ''), tag: 'warning' }
  }
}

/** The first 500 characters of a prompt, marked when cut. */
export const promptPreview = (system: string): string => (system.length > 500 ? `${system.slice(0, 500)}...` : system)

/** The text a failed request shows: the backend's `detail`, else its `message`, else the caller's fallback. */
export function backendMessage(error: unknown, fallback: string): string {
  const record = (value: unknown): Record<string, unknown> | undefined =>
    typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : undefined
  const body = record(record(record(error)?.response)?.data) ?? record(record(error)?.body)
  for (const field of ['detail', 'message'] as const) {
    const text = body?.[field]
    if (typeof text === 'string' && text.trim()) return text
  }
  return fallback
}

// ---- live bridge ---------------------------------------------------------------------------------------------

export const SUBSTEP_NODE_TYPES: Readonly<Record<string, string>> = {
  macro_planning: 'ctx_blueprint',
  act_planning: 'ctx_memory',
  outline_planning: 'exec_beat',
  chapter_found: 'exec_beat',
  context_assembly: 'exec_beat',
  beat_magnification: 'exec_beat',
  llm_calling: 'exec_writer',
  persisting: 'exec_writer',
  continuity_check: 'exec_writer',
  chapter_persist: 'exec_writer',
  audit_voice_check: 'val_style',
  audit_tension: 'val_tension',
  audit_aftermath: 'val_narrative',
  audit_anti_ai: 'val_anti_ai',
}

export const STAGE_NODE_TYPES: Readonly<Record<string, string | null>> = {
  macro_planning: 'ctx_blueprint',
  planning: 'ctx_blueprint',
  act_planning: 'ctx_memory',
  writing: 'exec_writer',
  auditing: 'val_style',
  paused_for_review: 'gw_review',
  completed: null,
}

export interface DagBridgeEvent {
  type: 'node_status_change' | 'node_output' | 'edge_data_flow'
  novel_id: string
  node_id?: string
  status?: string
  duration_ms?: number
  metrics?: Record<string, unknown>
  timestamp: string
  [key: string]: unknown
}

export interface LogFrame {
  type?: string
  message?: string
  metadata?: Record<string, unknown>
}

/** What the log rule needs to know about the graph right now. */
export interface BridgeGraphView {
  novelId: string
  nodeOfType: (nodeType: string) => string | undefined
  /** Nodes whose current state is "running", with their last known duration. */
  runningNodes: () => ReadonlyArray<{ id: string; duration_ms?: number }>
  enabledNodeIds: () => readonly string[]
  now: () => string
}

/** Metadata text, with the literal "undefined" some writers leave behind read as empty. */
function metaText(meta: Record<string, unknown>, key: string): string {
  const value = meta[key]
  if (value === undefined || value === null) return ''
  const text = String(value).trim()
  return text === 'undefined' ? '' : text
}

function metaNumber(meta: Record<string, unknown>, key: string): number | undefined {
  const text = metaText(meta, key)
  if (text === '') return undefined
  const value = Number(text)
  return Number.isFinite(value) ? value : undefined
}

/** Turns one autopilot log frame into the node events it implies (none when it names no known node). */
export function logFrameToEvents(frame: LogFrame, graph: BridgeGraphView): DagBridgeEvent[] {
  const meta = frame.metadata ?? {}
  const stage = metaText(meta, 'stage') || metaText(meta, 'current_stage')
  const substep = metaText(meta, 'writing_substep')
  const words = metaNumber(meta, 'accumulated_words')
  const target = metaNumber(meta, 'chapter_target_words')
  const events: DagBridgeEvent[] = []
  const status = (nodeId: string, value: string, extra: Partial<DagBridgeEvent> = {}): DagBridgeEvent => ({
    type: 'node_status_change',
    novel_id: graph.novelId,
    node_id: nodeId,
    status: value,
    timestamp: graph.now(),
    ...extra,
  })
  const wordMetrics = (): Record<string, unknown> => ({
    ...(words !== undefined ? { word_count: words } : {}),
    ...(target !== undefined ? { target_words: target } : {}),
  })

  if (substep) {
    const nodeType = SUBSTEP_NODE_TYPES[substep] ?? (stage ? STAGE_NODE_TYPES[stage] : undefined)
    const nodeId = nodeType ? graph.nodeOfType(nodeType) : undefined
    if (nodeId) events.push(status(nodeId, 'running', { metrics: { progress: 0.5, ...wordMetrics() } }))
    return events
  }

  if (stage === 'completed') {
    for (const id of graph.enabledNodeIds()) events.push(status(id, 'success'))
  } else if (stage && STAGE_NODE_TYPES[stage]) {
    const nodeId = graph.nodeOfType(STAGE_NODE_TYPES[stage] as string)
    if (nodeId) {
      for (const running of graph.runningNodes())
        events.push(status(running.id, 'success', { duration_ms: running.duration_ms ?? 0 }))
      events.push(status(nodeId, 'running'))
    }
  }

  const beat = metaNumber(meta, 'current_beat_index_1based')
  const beats = metaNumber(meta, 'total_beats')
  if (beat !== undefined && beats !== undefined && beats > 0) {
    const writer = graph.nodeOfType('exec_writer')
    if (writer)
      events.push(
        status(writer, 'running', {
          metrics: { progress: beat / beats, ...wordMetrics(), beat_index: beat, total_beats: beats },
        }),
      )
  }
  return events
}

export const BRIDGE_QUEUE_LIMIT = 50
export const BRIDGE_FLUSH_MS = 100

/** A bounded queue that drops its oldest entry when full and reports how many it dropped. */
export class BridgeQueue<T> {
  private items: T[] = []
  constructor(private readonly limit = BRIDGE_QUEUE_LIMIT) {}

  /** Adds an event; returns true when the oldest one had to go. */
  push(item: T): boolean {
    this.items.push(item)
    if (this.items.length <= this.limit) return false
    this.items.shift()
    return true
  }

  get size(): number {
    return this.items.length
  }

  drain(): T[] {
    const out = this.items
    this.items = []
    return out
  }
}

/**
 * Keeps the last event per (type, node) pair at the place its first event held, so one node's burst costs one
 * store write and one redraw.
 */
export function collapseEvents<
  T extends { type: string; node_id?: unknown; source_node?: unknown; target_node?: unknown },
>(events: readonly T[]): T[] {
  const slots = new Map<string, number>()
  const out: T[] = []
  for (const event of events) {
    const who = event.node_id ?? `${String(event.source_node ?? '')}->${String(event.target_node ?? '')}`
    const key = `${event.type}\u0000${String(who)}`
    const slot = slots.get(key)
    if (slot === undefined) {
      slots.set(key, out.length)
      out.push(event)
    } else {
      out[slot] = event
    }
  }
  return out
}

/** Reconnection delay after the p-th drop in a row: 1 s doubling, capped at 30 s. */
export function retryDelayMs(attempt: number): number {
  return Math.min(1000 * 2 ** Math.max(0, attempt - 1), 30000)
}

// The classes, functions and fields the node catalogue's descriptions name, as the author reads them.
const DESCRIPTION_TERMS: ReadonlyArray<[string, string]> = [
  ['PlanningService.generate_macro_plan', '宏观规划服务'],
  ['KnowledgeGraphService.infer_from_chapter', '知识图谱推断'],
  ['AutoNovelGenerationWorkflow', '章节生成流程'],
  ['ContextBudgetAllocator', '上下文配额'],
  ['ContextAssembler', '上下文组装'],
  ['ChapterExecutionPlan', '章节执行剧本'],
  ['ChapterAftermathPipeline', '章后流程'],
  ['ChapterConductor', '章节节奏指挥'],
  ['ForeshadowingRegistry', '伏笔登记'],
  ['TensionScoringService', '张力评分'],
  ['SceneDirectorService', '场景导演'],
  ['VoiceDriftService', '文风监测'],
  ['ClicheScanner', '俗套扫描'],
  ['CircuitBreaker', '熔断器'],
  ['BibleService', '故事圣经'],
  ['BeatSheet', '节拍表'],
  ['planning_outline_partition', '章纲拆分'],
  ['style_constraint_builder', '文风约束'],
  ['character_state_vector', '角色状态向量'],
  ['target_chapter_words', '整章目标字数'],
  ['chapter_plan_json', '章节剧本'],
  ['plan_outline', '章纲规划'],
  ['PAUSED_FOR_REVIEW', '暂停待审'],
  ['DEBT_DUE', '到期叙事债'],
  ['feed-forward', '前馈'],
  ['runtime beats', '运行节拍'],
  ['beats', '节拍'],
]

/**
 * A node's description as the canvas shows it to the author: the names of classes, functions and fields in it
 * become what they do, and any other such name is left out. The developer views keep the catalogue's own text.
 */
export function nodeDescriptionForAuthor(text: string): string {
  let out = text
  for (const [term, label] of DESCRIPTION_TERMS) out = out.split(term).join(label)
  return (
    out
      .replace(/\b[A-Za-z][A-Za-z0-9]*(?:[._][A-Za-z0-9]+)+\b|\b[A-Z][a-z]+(?:[A-Z][a-z0-9]+)+\b/g, '')
      .replace(/（\s*）|\(\s*\)/g, '')
      .replace(/\s{2,}/g, ' ')
      // Spaces that stood around an English name have no place between Chinese words.
      .replace(/([\u4e00-\u9fff，；、])\s+(?=[\u4e00-\u9fff])/g, '$1')
      .replace(/^[\s，、+·—-]+|[\s，、+·—-]+$/g, '')
      .trim()
  )
}
