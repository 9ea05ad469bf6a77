/**
 * The live log terminal's pure parts: turning a stream frame into a terminal line (time, level, source, kind,
 * HTTP fields), the noise filter, the search and the two filters, the progress strip text and the reconnect delay.
 */

export type LineKind = 'err' | 'warn' | 'ok' | 'http' | 'debug' | 'dim' | 'info'
export type HttpStatusKind = 'ok' | 'redirect' | 'warn' | 'err' | 'unknown'

export interface StreamFrame {
  type?: string
  message?: string
  timestamp?: string
  event_type?: string
  metadata?: Record<string, unknown>
}

export interface TerminalLine {
  id: number
  time: string
  level: string
  source: string
  text: string
  fullText: string
  kind: LineKind
  search: string
  http?: { method: string; path: string; status: number; statusKind: HttpStatusKind }
}

export const TERMINAL_LINE_LIMIT = 1000
export const TERMINAL_DRAWN_LINES = 260
const TEXT_LIMIT = 4000

const SOURCE_NAMES: Record<string, string> = {
  'interfaces.api.v1.engine.autopilot_routes': 'engine.autopilot',
  'application.engine.services.persistence_queue': 'engine.persist',
  'application.engine.services.streaming_bus': 'engine.stream',
  'application.engine.services.novel_stop_signal': 'engine.signal',
  'application.engine.services.context_budget_allocator': 'engine.budget',
  'infrastructure.database.connection': 'db.connection',
  'infrastructure.database.query_optimizations': 'db.query',
}
/** The backend's access logger and the loggers of its HTTP layer. */
const ACCESS_LOGGERS = new Set(['access', 'server.access', 'http.server', 'interfaces.http.server'])

const LEVEL_WORD = '(INFO|DEBUG|WARN|WARNING|ERROR|CRITICAL|HTTP)'
const FULL_LINE = new RegExp(
  `^(\\d{4}-\\d{2}-\\d{2}) (\\d{2}:\\d{2}:\\d{2})(?:\\.\\d+)? +${LEVEL_WORD} +(?:pid=\\d+ +)?(\\S+) +([\\s\\S]*)$`,
)
const SHORT_LINE = new RegExp(`^(\\d{2}:\\d{2}:\\d{2}) +${LEVEL_WORD} +(\\S+) +([\\s\\S]*)$`)
const REQUEST_LINE = /"([A-Z]+) (\S+?)(?: HTTP\/[\d.]+)?" (\d{3})/
const EMOJI = /[\u{1F300}-\u{1FAFF}\u{2600}-\u{27BF}]|\u{FE0F}/gu

function normalLevel(level: string): string {
  const upper = level.toUpperCase()
  if (upper === 'WARNING') return 'WARN'
  if (upper === 'CRITICAL') return 'CRIT'
  return upper
}

export function stripEmoji(text: string): string {
  return text.replace(EMOJI, '').trim()
}

export function sourceName(logger: string): string {
  if (!logger || logger === 'file') return 'runtime'
  if (ACCESS_LOGGERS.has(logger)) return logger
  const named = SOURCE_NAMES[logger]
  if (named) return named
  const parts = logger.split('.')
  return parts.length <= 2 ? logger : parts.slice(-3).join('.')
}

// The author reads which part of the program spoke, in Chinese: a logger's dotted name is never drawn. The first
// rule whose word occurs in the name wins.
const SOURCE_LABELS: ReadonlyArray<[RegExp, string]> = [
  [/^runtime$/, '运行'],
  [/access|http|server/, '请求'],
  [/autopilot|conductor/, '自动驾驶'],
  [/audit|review|verdict/, '审计'],
  [/persist|database|\bdb\b|repositor|storage/, '存储'],
  [/stream|sse/, '推流'],
  [/signal|stop/, '控制'],
  [/budget|context|memory/, '上下文'],
  [/llm|\bai\b|model|gateway|provider|prompt/, '模型'],
  [/plan|outline/, '规划'],
  [/writ|chapter|beat|prose/, '撰写'],
  [/daemon|worker|schedul|queue/, '后台任务'],
]

/** What the terminal shows for a line's source. */
export function sourceLabel(source: string): string {
  const name = source.toLowerCase()
  return SOURCE_LABELS.find(([pattern]) => pattern.test(name))?.[1] ?? '系统'
}

function statusKind(status: number): HttpStatusKind {
  if (status >= 500) return 'err'
  if (status >= 400) return 'warn'
  if (status >= 300) return 'redirect'
  if (status >= 200) return 'ok'
  return 'unknown'
}

function clockOf(timestamp: string | undefined): string {
  const date = timestamp ? new Date(timestamp) : new Date()
  if (Number.isNaN(date.getTime())) return '--:--:--'
  return date.toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false })
}

function kindOf(type: string, level: string, isHttp: boolean, accessLogger: boolean): LineKind {
  if (type === 'beat_error' || type.includes('error')) return 'err'
  if (type === 'stage_change') return 'warn'
  if (type.includes('complete') && type !== 'autopilot_complete') return 'ok'
  if (type === 'log_line') {
    if (isHttp || level === 'HTTP' || accessLogger) return 'http'
    if (level === 'ERROR' || level === 'CRIT') return 'err'
    if (level === 'WARN') return 'warn'
    if (level === 'DEBUG') return 'debug'
  }
  if (type === 'autopilot_complete') return 'dim'
  return 'info'
}

/** Noise of the stream bus and the chapter stream never reaches the buffer. */
export function isNoiseLine(frame: StreamFrame): boolean {
  if (frame.type !== 'log_line') return false
  const message = frame.message ?? ''
  if (message.includes('[StreamingBus]') && message.includes('publish:')) return true
  return message.includes('[SSE]') && message.includes('发送') && message.toLowerCase().includes('chapter')
}

export function makeTerminalLine(frame: StreamFrame, id: number): TerminalLine {
  const type = frame.type ?? ''
  const metadata = frame.metadata ?? {}
  let text = stripEmoji(String(frame.message ?? ''))
  let level = normalLevel(typeof metadata.level === 'string' && metadata.level ? metadata.level : 'INFO')
  let logger = typeof metadata.logger === 'string' ? metadata.logger : ''
  let time: string | null = null
  const full = FULL_LINE.exec(text)
  const short = full ? null : SHORT_LINE.exec(text)
  if (full) {
    time = full[2] ?? null
    level = normalLevel(full[3] ?? level)
    logger = full[4] ?? logger
    text = (full[5] ?? '').trim()
  } else if (short) {
    time = short[1] ?? null
    level = normalLevel(short[2] ?? level)
    logger = short[3] ?? logger
    text = (short[4] ?? '').trim()
  }
  const accessLogger = ACCESS_LOGGERS.has(logger)
  if (accessLogger) level = 'HTTP'
  const request = REQUEST_LINE.exec(text)
  let http: TerminalLine['http']
  if (request) {
    level = 'HTTP'
    const status = Number(request[3])
    http = { method: request[1] ?? '', path: request[2] ?? '', status, statusKind: statusKind(status) }
  }
  const source = sourceName(logger)
  return {
    id,
    time: time ?? clockOf(frame.timestamp),
    level,
    source,
    text: text.length > TEXT_LIMIT ? `${text.slice(0, TEXT_LIMIT - 1)}…` : text,
    fullText: text,
    kind: kindOf(type, level, Boolean(http), accessLogger),
    search: `${level} ${source} ${sourceLabel(source)} ${text}`.toLowerCase(),
    http,
  }
}

/**
 * The buffer after one batch of frames: the new lines behind the old ones, only the newest `limit` kept. One copy
 * per batch, not per frame: a replay of hundreds of lines arrives in one task.
 */
export function appendLines(lines: TerminalLine[], added: TerminalLine[], limit = TERMINAL_LINE_LIMIT): TerminalLine[] {
  if (!added.length) return lines
  const total = lines.length + added.length
  if (total <= limit) return [...lines, ...added]
  if (added.length >= limit) return added.slice(added.length - limit)
  return [...lines.slice(total - limit), ...added]
}

/** Where a reconnect resumes: after the largest `seq` a frame carried (frames without one leave it). */
export function resumeSeq(lastSeq: number, frame: StreamFrame): number {
  const seq = frame.metadata?.seq
  return typeof seq === 'number' && Number.isFinite(seq) && seq > lastSeq ? seq : lastSeq
}

export interface LineFilters {
  search: string
  hideHttp: boolean
  importantOnly: boolean
}

export function filterLines(lines: TerminalLine[], filters: LineFilters): TerminalLine[] {
  const needle = filters.search.trim().toLowerCase()
  return lines.filter(
    (line) =>
      (!filters.hideHttp || line.kind !== 'http') &&
      (!filters.importantOnly || line.kind === 'warn' || line.kind === 'err') &&
      (!needle || line.search.includes(needle)),
  )
}

/** Percent of the chapter's length written, when both numbers are positive. */
export function progressPercent(metadata: Record<string, unknown> | null | undefined): number | null {
  const accumulated = Number(metadata?.accumulated_words ?? 0)
  const target = Number(metadata?.chapter_target_words ?? 0)
  if (!(accumulated > 0) || !(target > 0)) return null
  return Math.min(100, Math.round((accumulated / target) * 100))
}

export function progressStripText(frame: StreamFrame): string {
  const metadata = frame.metadata
  const parts: string[] = []
  if (metadata) {
    const label = typeof metadata.writing_substep_label === 'string' ? metadata.writing_substep_label : ''
    if (label) parts.push(label)
    if (metadata.stage === 'writing') {
      const percent = progressPercent(metadata)
      if (percent !== null) parts.push(`${metadata.accumulated_words}/${metadata.chapter_target_words}字(${percent}%)`)
      const tokens = Number(metadata.context_tokens ?? 0)
      if (tokens > 0) parts.push(`${tokens}tok`)
    }
  }
  if (parts.length) return parts.join(' · ')
  const message = stripEmoji(String(frame.message ?? ''))
  return message.length > TEXT_LIMIT ? `${message.slice(0, TEXT_LIMIT - 1)}…` : message
}

/** The retry count after one more failure, and the delay before that retry (3, 6, 12, 24, then 30 s). */
export function nextRetry(count: number): { count: number; delayMs: number } {
  const next = Math.min(count + 1, 12)
  return { count: next, delayMs: Math.min(3000 * 2 ** (next - 1), 30000) }
}

export interface StageTag {
  stage: string
  status: string
  label: string
}

const LABEL_SUBSTEPS = new Set(['outline_planning', 'context_assembly', 'beat_magnification'])

/** The stage tag after a frame's metadata. */
export function nextStageTag(tag: StageTag, metadata: Record<string, unknown> | undefined): StageTag {
  if (!metadata) return tag
  const text = (key: string) => (typeof metadata[key] === 'string' ? (metadata[key] as string) : '')
  if (text('to_label')) return { ...tag, stage: text('to_stage'), label: text('to_label') }
  const next = { ...tag }
  if (text('autopilot_status')) next.status = text('autopilot_status')
  if (text('stage_label') && next.status) {
    if (next.status === 'running') {
      next.stage = text('stage')
      const substep = text('writing_substep')
      next.label =
        text('writing_substep_label') && LABEL_SUBSTEPS.has(substep)
          ? text('writing_substep_label')
          : text('stage_label')
    } else {
      next.stage = next.status
      next.label = text('autopilot_status_label') || text('stage_label')
    }
    return next
  }
  if (text('autopilot_status_label')) next.label = text('autopilot_status_label')
  return next
}

export function stageTagType(tag: StageTag): 'error' | 'default' | 'success' | 'warning' | 'info' | 'primary' {
  if (tag.status === 'error') return 'error'
  if (tag.status === 'stopped') return 'default'
  if (tag.stage === 'writing' || tag.stage === 'completed') return 'success'
  if (tag.stage === 'auditing' || tag.stage === 'paused_for_review') return 'warning'
  if (tag.stage === 'macro_planning' || tag.stage === 'act_planning' || tag.stage === 'planning') return 'info'
  return 'primary'
}
