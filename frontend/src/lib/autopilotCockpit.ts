/** The cockpit's pure rules: derived conditions over the status record, the stage text, poll intervals, progress and the figures of the metrics dashboard. */

import { formatStatNumber } from './format'
import { tensionBand, tensionScore, type TensionBand } from './tensionScale'

export type CockpitStatus = Record<string, unknown> | null | undefined

const text = (value: unknown): string => (value === undefined || value === null ? '' : String(value))
const lower = (value: unknown): string => text(value).trim().toLowerCase()
const num = (value: unknown): number => {
  const parsed = typeof value === 'number' ? value : Number(value)
  return Number.isFinite(parsed) ? parsed : 0
}

export interface ReviewGate {
  type: string
  status: string
  primary_action?: string
  can_resume?: boolean
  message?: string
  action_label?: string
}

export const HEARTBEAT_ALIVE_SECONDS = 60

// Session statuses in which the model or the commit is at work and nobody has to act.
const SESSION_AT_WORK = new Set(['prompt_compiled', 'generating', 'committing'])
// The stage each autopilot operation works for: outside auto-approve mode the book's stage reads "paused_for_review"
// while the page lets the operation's session run, and the cockpit shows the work instead of a review.
const OPERATION_STAGE: Record<string, string> = {
  'autopilot.macro.plan': 'macro_planning',
  'autopilot.act.plan': 'act_planning',
  'autopilot.outline.partition': 'writing',
  'autopilot.chapter.prose': 'writing',
  'autopilot.prose.from_script': 'writing',
  'autopilot.chapter.audit': 'auditing',
  'autopilot.chapter.aftermath': 'auditing',
}

/**
 * The operation of the book's AI session while it runs on its own (generating, or committing what was accepted) and
 * waits for nobody; empty otherwise. A session that needs the author (`requires_ai_review`) is never at work.
 */
export function sessionAtWork(status: CockpitStatus): string {
  if (!status || lower(status.autopilot_status) !== 'running') return ''
  if (!text(status.active_invocation_session_id).trim() || status.has_active_invocation !== true) return ''
  if (status.requires_ai_review === true || !SESSION_AT_WORK.has(lower(status.active_invocation_status))) return ''
  return text(status.active_invocation_operation).trim() || 'ai_invocation'
}

/** The stage the book is really in: a review pause whose session is at work is the stage that session works for. */
export function effectiveStage(status: CockpitStatus): string {
  const stage = lower(status?.current_stage)
  if (stage !== 'paused_for_review' && stage !== 'reviewing') return stage
  const operation = sessionAtWork(status)
  return operation ? (OPERATION_STAGE[operation] ?? 'ai_session') : stage
}

/** The conditions every part of the cockpit reads; all false without a status. */
export interface CockpitConditions {
  running: boolean
  finished: boolean
  pausedForReview: boolean
  aiReviewRequired: boolean
  aiSessionActive: boolean
  writingPhase: boolean
  auditPhase: boolean
  aftermathWave: boolean
  failing: boolean
  workerAlive: boolean
  gate: ReviewGate | null
  aiPanelWanted: boolean
  reviewShown: boolean
  canResume: boolean
}

export function reviewGateOf(status: CockpitStatus): ReviewGate | null {
  const gate = status?.review_gate
  if (!gate || typeof gate !== 'object' || Array.isArray(gate)) return null
  const record = gate as Record<string, unknown>
  return {
    ...(record as Partial<ReviewGate>),
    type: text(record.type) || 'manual_review',
    status: text(record.status) || 'ready',
  }
}

/** The backend saw its worker process end: its heartbeat may still look fresh, the process is gone. */
export function workerEnded(status: CockpitStatus): boolean {
  return !!status && status.daemon_alive === false && text(status.daemon_message) !== ''
}

export function isWorkerAlive(status: CockpitStatus, nowSeconds = Date.now() / 1000): boolean {
  if (!status) return false
  if (workerEnded(status)) return false
  if (status._from_shared_memory === true || status.daemon_alive === true) return true
  const heartbeat = status.daemon_heartbeat_at
  if (typeof heartbeat === 'number' && Number.isFinite(heartbeat))
    return nowSeconds - heartbeat < HEARTBEAT_ALIVE_SECONDS
  return status.autopilot_status === 'running'
}

export function cockpitConditions(status: CockpitStatus, nowSeconds = Date.now() / 1000): CockpitConditions {
  const word = lower(status?.autopilot_status)
  const stage = effectiveStage(status)
  const sessionId = text(status?.active_invocation_session_id).trim()
  const running = !!status && word === 'running'
  const finished = !!status && (word === 'stopped' || word === 'completed')
  const atWork = sessionAtWork(status) !== ''
  // A review pause whose session is at work waits for nobody: the status's `needs_review` only echoes the stage.
  const pausedForReview =
    !!status &&
    !finished &&
    !atWork &&
    (status.needs_review === true || stage === 'paused_for_review' || stage === 'reviewing')
  const aiReviewRequired = !!status && !finished && status.requires_ai_review === true && sessionId !== ''
  const aiSessionActive =
    !!status && sessionId !== '' && (status.has_active_invocation === true || status.requires_ai_review === true)
  const writingPhase = running && stage === 'writing'
  // The stage alone says whether an audit runs: the audit writes "auditing" together with its first sub-step, and a
  // sub-step or progress an earlier audit left in the record (a finished book, a stopped one) is history.
  const auditPhase = running && stage === 'auditing'
  const aftermathWave = writingPhase && num(status?.story_pipeline_wave_index) === 8
  const failing = !!status && (word === 'error' || num(status.consecutive_error_count) >= 3)
  const gate = reviewGateOf(status)
  const aiPanelWanted =
    !!status && !finished && !atWork && (gate?.primary_action === 'open_ai_panel' || aiReviewRequired)
  const reviewShown = pausedForReview || aiPanelWanted
  const canResume =
    pausedForReview && !aiReviewRequired && (!gate || gate.status === 'ready') && gate?.can_resume !== false
  return {
    running,
    finished,
    pausedForReview,
    aiReviewRequired,
    aiSessionActive,
    writingPhase,
    auditPhase,
    aftermathWave,
    failing,
    workerAlive: isWorkerAlive(status, nowSeconds),
    gate,
    aiPanelWanted,
    reviewShown,
    canResume,
  }
}

/** What the cockpit tells about a failed step of the book, and whether it offers 重试. */
/** The heading of the note that asks the author to confirm a plan or a review, or says the step failed. */
export function reviewNoteTitle(gate: ReviewGate | null): string {
  const type = gate?.type ?? 'manual_review'
  if (gate?.status === 'failed')
    return type === 'macro_plan' ? '宏观结构生成失败' : type === 'act_plan' ? '章节规划生成失败' : 'AI 请求处理失败'
  if (gate?.status === 'awaiting_ai_review') return '等待 AI 请求处理'
  if (gate?.status === 'persisting') return '正在生成大纲结构'
  return type === 'macro_plan'
    ? '待确认宏观结构'
    : type === 'act_plan'
      ? '待确认章节规划'
      : type === 'chapter_review'
        ? '待确认章节审阅'
        : '待审阅确认'
}

/** What the author is asked to do at the review pause: the gate's own words, else the AI session to finish. */
export function reviewNoteText(
  status: CockpitStatus,
  conditions: Pick<CockpitConditions, 'gate' | 'aiReviewRequired'>,
): string {
  if (conditions.gate?.message) return conditions.gate.message
  if (conditions.aiReviewRequired) {
    const operation = text(status?.active_invocation_operation) || 'AI 请求'
    const node = text(status?.active_invocation_node_key)
    return `${operation}${node ? ` / ${node}` : ''} 已发送到统一 AI 面板，请完成生成、采纳和提交。`
  }
  return '请在侧栏核对刚生成的结构或审阅结果，核对无误后继续。'
}

export interface FailureNotice {
  /** A failure the author should see: the book is suspended, waits to retry a failed step, or stands at a failed AI call. */
  shown: boolean
  /** The worker suspended the book (status "error"): nothing more runs until the author retries. */
  suspended: boolean
  /** The worker's Chinese reason, else a text of the cockpit's own. */
  message: string
  /** Whole seconds until the worker retries by itself; null when no retry is planned. */
  retryInSeconds: number | null
  /** Whether 重试 is offered: never for a stopped or finished book, nor while an AI call waits for review. */
  canRetry: boolean
}

export const FAILURE_SUSPENDED_TEXT = '自动驾驶连续失败，已挂起。请检查「模型设置」后点「重试」。'
export const FAILURE_WAITING_TEXT = '上一轮处理失败，稍后自动重试；也可点「重试」立即重试。'

export function failureNotice(status: CockpitStatus, nowSeconds = Date.now() / 1000): FailureNotice {
  const word = lower(status?.autopilot_status)
  const count = num(status?.consecutive_error_count)
  const gate = reviewGateOf(status)
  // Nothing runs the book, whatever its status says: retrying would not either.
  if (workerEnded(status) && word === 'running') {
    return {
      shown: true,
      suspended: false,
      message: text(status?.daemon_message),
      retryInSeconds: null,
      canRetry: false,
    }
  }
  const suspended = !!status && word === 'error'
  const waiting = !!status && word === 'running' && count > 0
  const failedGate = !!status && (word === 'running' || word === 'error') && gate?.status === 'failed'
  const shown = suspended || waiting || failedGate
  const reason = text(status?.autopilot_last_error).trim()
  const retryAt = status?.autopilot_retry_at
  const retryInSeconds =
    waiting && typeof retryAt === 'number' && Number.isFinite(retryAt) && retryAt > nowSeconds
      ? Math.ceil(retryAt - nowSeconds)
      : null
  const message = !shown
    ? ''
    : reason || (failedGate && gate?.message ? gate.message : suspended ? FAILURE_SUSPENDED_TEXT : FAILURE_WAITING_TEXT)
  return { shown, suspended, message, retryInSeconds, canRetry: shown }
}

/**
 * Whether the cockpit follows the chapter being written through the chapter stream. The prose is written inside an
 * AI session (the chapter's prose call is one): by the worker in auto-approve mode, else by the backend while the
 * page lets the reviewed session run and the stage reads the review pause. Either way the chapter streams; only a
 * session that waits for the author stops it, since nothing is written then.
 */
export function streamWanted(
  status: CockpitStatus,
  missing: boolean,
  conditions: CockpitConditions = cockpitConditions(status),
): boolean {
  return !!status && !missing && conditions.writingPhase && !conditions.aiReviewRequired && !conditions.pausedForReview
}

/** Colour group of a live sub-step badge in the telemetry row; empty for a sub-step without one. */
export function substepTone(substep: string): 'active' | 'plan' | 'prepare' | 'finish' | 'audit' | '' {
  if (substep === 'prose_generation') return 'active'
  if (['outline_planning', 'macro_planning', 'act_planning'].includes(substep)) return 'plan'
  if (['context_assembly', 'script_generation', 'chapter_found'].includes(substep)) return 'prepare'
  if (['persisting', 'continuity_check', 'chapter_persist'].includes(substep)) return 'finish'
  if (['audit_voice_check', 'audit_aftermath', 'audit_tension'].includes(substep)) return 'audit'
  return ''
}

/**
 * The stage tag's change marker: on for `durationMs` after each change, restarted by a change within that time.
 * The cockpit shows a shimmer while it is on and fades the new text in.
 */
export function createStageShimmer(onChange: (active: boolean) => void, durationMs = 2000) {
  let timer: ReturnType<typeof setTimeout> | undefined
  return {
    trigger() {
      if (timer !== undefined) clearTimeout(timer)
      onChange(true)
      timer = setTimeout(() => {
        timer = undefined
        onChange(false)
      }, durationMs)
    },
    dispose() {
      if (timer !== undefined) clearTimeout(timer)
      timer = undefined
    },
  }
}

/**
 * Whether the workbench's page spinner covers the desk. The managed desk has its own: its cockpit shows the
 * spinner only until its first status read settles, so the desk's loads never hide the cockpit's notes.
 */
export function deskSpinnerShown(pageLoading: boolean, managedShown: boolean): boolean {
  return pageLoading && !managedShown
}

export type StageClass = 'plan' | 'write' | 'audit' | 'sync' | 'review' | 'idle' | 'error' | 'stopped' | 'daemon_wait'

export interface RunnerStage {
  text: string
  live: boolean
  cls: StageClass
}

const STAGE_LABELS: Record<string, string> = {
  planning: '宏观规划',
  macro_planning: '宏观规划',
  act_planning: '幕级规划',
  writing: '撰写中',
  auditing: '审计中',
  reviewing: '待审阅确认',
  paused_for_review: '待审阅',
  completed: '已完成',
  syncing: '数据同步中',
  ai_session: 'AI 生成中',
}

const WRITING_LABELS: Record<string, string> = {
  chapter_found: '章节定位',
  outline_planning: '章前规划',
  context_assembly: '组装上下文',
  script_generation: '剧本生成',
  prose_generation: '正文撰写中',
  chapter_persist: '章节落盘',
  persisting: '章节落盘',
  pipeline_run: '写作管线运行中',
}
const PLAN_SUBSTEPS = new Set(['outline_planning', 'context_assembly', 'beat_magnification', 'chapter_found'])

const AUDIT_LIVE: Record<string, string> = {
  voice_check: '审计中·文风检查',
  aftermath_pipeline: '审计中·章后管线',
  tension_scoring: '审计中·张力打分',
}
const AUDIT_DB: Record<string, string> = {
  voice_check: '审计中（文风检查）',
  aftermath_pipeline: '审计中（章后管线）',
  tension_scoring: '审计中（张力打分）',
}

export function stageClass(stage: string): StageClass {
  if (stage === 'planning' || stage === 'macro_planning' || stage === 'act_planning') return 'plan'
  if (stage === 'writing') return 'write'
  if (stage === 'auditing') return 'audit'
  if (stage === 'syncing') return 'sync'
  if (stage === 'reviewing' || stage === 'paused_for_review') return 'review'
  return 'idle'
}

/** The stage tag of the hero: text, whether it is live, and its semantic class. */
export function describeRunnerStage(status: CockpitStatus, nowSeconds = Date.now() / 1000): RunnerStage {
  const stage = effectiveStage(status)
  const word = lower(status?.autopilot_status)
  const substep = text(status?.writing_substep)
  const act = status?.current_act
  const prefixed = (value: string) =>
    typeof act === 'number' &&
    Number.isFinite(act) &&
    (stage === 'act_planning' || stage === 'writing' || stage === 'auditing')
      ? `第 ${act + 1} 幕 · ${value}`
      : value
  const writingLabel =
    stage === 'writing' && substep in WRITING_LABELS
      ? text(status?.writing_substep_label) || WRITING_LABELS[substep]
      : ''
  const writingClass: StageClass = PLAN_SUBSTEPS.has(substep) ? 'plan' : 'write'

  if (word === 'error') return { text: '异常挂起', live: false, cls: 'error' }
  if (!status || word !== 'running') {
    return { text: stage === 'completed' ? '已完成' : '已停止', live: false, cls: 'stopped' }
  }
  if (workerEnded(status)) return { text: '后台进程已退出', live: false, cls: 'error' }
  if (!isWorkerAlive(status, nowSeconds)) return { text: '后端处理中（等待响应...）', live: false, cls: 'daemon_wait' }

  const progress = text(status.audit_progress)
  const fromMemory = status._from_shared_memory === true
  const degraded = status._degraded === true
  const suffix = degraded && !fromMemory ? '（数据同步中...）' : ''
  const live = fromMemory
  if (stage === 'syncing') return { text: degraded && !fromMemory ? '数据同步中...' : '数据同步中', live, cls: 'sync' }
  if (stage === 'auditing') {
    const base = fromMemory || degraded ? (AUDIT_LIVE[progress] ?? '审计中') : (AUDIT_DB[progress] ?? '审计中')
    return { text: prefixed(base + suffix), live, cls: 'audit' }
  }
  if (writingLabel) return { text: prefixed(writingLabel + suffix), live, cls: writingClass }
  return { text: prefixed((STAGE_LABELS[stage] ?? '待机') + suffix), live, cls: stageClass(stage) }
}

export const POLL_MAX_MS = 120000

/** The status poll's interval after `failures` failed polls in a row. */
export function cockpitPollInterval(
  conditions: Pick<CockpitConditions, 'aiReviewRequired' | 'pausedForReview' | 'running'>,
  streamConnected: boolean,
  failures: number,
): number {
  let base = 3000
  if (conditions.aiReviewRequired) base = 5000
  else if (conditions.pausedForReview) base = 10000
  else if (conditions.running) base = streamConnected ? 15000 : 5000
  const factor = Math.min(2 ** Math.min(Math.max(failures, 0), 8), 128)
  return Math.min(base * factor, POLL_MAX_MS)
}

export interface StopNotice {
  text: string
  /** The run was cut by the program's end, not stopped by the author: starting again goes on where it was. */
  interrupted: boolean
}

/**
 * Why a stopped book stopped when the author did not stop it: the program ended under its run (a restart, a crash)
 * or the worker reached the protection limit. Null while it runs or when the author stopped it.
 */
export function autopilotStopNotice(status: CockpitStatus): StopNotice | null {
  if (!status || lower(status.autopilot_status) === 'running') return null
  if (text(status.autopilot_interrupted_at).trim()) {
    return { text: '程序重启，自动驾驶已暂停，点「启动全托管」继续', interrupted: true }
  }
  const reason = text(status.autopilot_stop_reason).trim()
  return reason ? { text: `${reason}。如需继续，请在「启动全托管」中提高保护上限后再启动。`, interrupted: false } : null
}

/** The book's progress in percent (one decimal). */
export function progressPercent(status: CockpitStatus): number {
  if (!status) return 0
  const completed = num(status.completed_chapters)
  const manuscript = status.manuscript_chapters === undefined ? completed : num(status.manuscript_chapters)
  const done = Math.max(completed, manuscript, num(status.current_auto_chapters))
  const target = num(status.target_chapters)
  if (target > 0 && done > 0) return Math.min(100, Math.round((done / target) * 1000) / 10)
  const fallback = status.progress_pct_manuscript ?? status.progress_pct ?? 0
  return num(fallback)
}

export function formatPercent(value: number): string {
  if (value < 10) return `${value.toFixed(1)}%`
  return `${Math.round(value * 10) / 10}%`
}

export function plannedWords(status: CockpitStatus): number {
  const total = num(status?.target_plan_total_words)
  if (total > 0) return total
  return num(status?.target_chapters) * (num(status?.target_words_per_chapter) || 2500)
}

/** The cockpit's word figures, in the form the top bar and the library show them. */
export const formatWords = (value: unknown): string => formatStatNumber(num(value))

export type { TensionBand }
export { tensionBand }

/** The last chapter's tension as the key figure shows it, on the store's 0..100 scale; unscored says so. */
export function formatTension(value: unknown): TensionBand & { text: string } {
  const score = tensionScore(value)
  if (score === null) return { text: '⏳ 未评估', label: '⏳ 未评估', color: '#999' }
  const band = tensionBand(score)
  return { ...band, text: `${band.label} (${Math.round(score)}/100)` }
}

export interface StartForm {
  targetChapters: number
  wordsPerChapter: number
  maxAutoChapters: number
  autoApprove: boolean
}

/** The start dialog's form, seeded from the status. */
export function startFormFrom(status: CockpitStatus): StartForm {
  const target = num(status?.target_chapters) || 100
  return {
    targetChapters: target,
    wordsPerChapter: num(status?.target_words_per_chapter) || 2500,
    maxAutoChapters: target + 20,
    autoApprove: status?.auto_approve_mode === true,
  }
}

/** After the target changes the protection limit is raised to target + 20 when it is lower, never lowered. */
export function withTargetChapters(form: StartForm, target: number): StartForm {
  return { ...form, targetChapters: target, maxAutoChapters: Math.max(form.maxAutoChapters, target + 20) }
}

/** Accepts an action at most once per `windowMs`. */
export function createActionGuard(windowMs = 1000, now: () => number = () => Date.now()) {
  let last = -Infinity
  return () => {
    const at = now()
    if (at - last < windowMs) return false
    last = at
    return true
  }
}

// ---- metrics dashboard ----

/** One chapter of the curve; `tension` is on the 0..100 scale and null when the chapter was not scored. */
export interface TensionPoint {
  chapter: number
  tension: number | null
  title: string
  evaluated: boolean
}

export interface TensionStats {
  variance?: number
  is_flat?: boolean
  consecutive_low?: number
  unevaluated_count?: number
}

export function tensionPointsFrom(answer: unknown): TensionPoint[] {
  const points = (answer as { points?: unknown })?.points
  if (!Array.isArray(points)) return []
  // The curve route answers tenths (0..10); the screens show the store's 0..100.
  return points.map((point: Record<string, unknown>) => {
    const evaluated = point.evaluated !== false
    const tenths = tensionScore(point.tension)
    return {
      chapter: num(point.chapter),
      tension: evaluated && tenths !== null ? Math.min(100, tenths * 10) : null,
      title: text(point.title),
      evaluated: evaluated && tenths !== null,
    }
  })
}

const scored = (points: TensionPoint[]) =>
  points.filter((point): point is TensionPoint & { tension: number } => point.evaluated && point.tension !== null)

export interface TensionSummary {
  lowChapters: number[]
  headerTag: { text: string; type: 'error' | 'warning' } | null
  note: { text: string; type: 'error' | 'warning' } | null
  info: string | null
  statsLine: string
  meanBand: TensionBand | null
}

/** `threshold` is on the 0..100 scale, as are the points; the route's variance (of tenths) is shown on it too. */
export function tensionSummary(points: TensionPoint[], stats: TensionStats | null, threshold = 50): TensionSummary {
  const evaluated = scored(points)
  const lowChapters = evaluated.filter((point) => point.tension < threshold).map((point) => point.chapter)
  let headerTag: TensionSummary['headerTag'] = null
  if (stats?.is_flat) headerTag = { text: '📉 曲线过于平缓', type: 'error' }
  else if (lowChapters.length) headerTag = { text: '⚠️ 检测到低张力章节', type: 'warning' }
  let note: TensionSummary['note'] = null
  if (stats?.is_flat && evaluated.length >= 3) {
    note = {
      type: 'error',
      text: `📉 张力方差仅 ${(num(stats.variance) * 100).toFixed(2)}，曲线过于平缓！ 评分可能需要校准，或写作引擎需注入更多冲突。`,
    }
  } else if (num(stats?.consecutive_low) >= 2) {
    note = {
      type: 'warning',
      text: `⚠️ 连续 ${num(stats?.consecutive_low)} 章低张力（<40）· 读者可能正在流失，建议尽快制造冲突`,
    }
  } else if (lowChapters.length) {
    note = { type: 'warning', text: `第 ${lowChapters.join('、')} 章张力偏低 · 建议插入缓冲章或调整剧情节奏` }
  }
  const unevaluated = num(stats?.unevaluated_count)
  const info = unevaluated > 0 ? `ℹ️ ${unevaluated} 章尚未完成张力评估（图中以虚线标记）` : null
  let statsLine = '—'
  let meanBand: TensionBand | null = null
  if (evaluated.length) {
    const mean = evaluated.reduce((sum, point) => sum + point.tension, 0) / evaluated.length
    const peak = Math.max(...evaluated.map((point) => point.tension))
    meanBand = tensionBand(mean)
    statsLine = `${evaluated.length} 章 · 均值 ${mean.toFixed(1)} · 峰值 ${peak.toFixed(1)}`
  }
  return { lowChapters, headerTag, note, info, statsLine, meanBand }
}

export type DriftLevel = 'safe' | 'warning' | 'danger'

export function driftScoreFrom(answer: unknown): number {
  return driftReadingFrom(answer).score
}

/**
 * What the empty drift alarm waits for, from the voice fingerprint's answer: the author's refined samples kept so
 * far against the number a fingerprint needs. Null when the answer says neither.
 */
export function voiceSampleWait(answer: unknown): { text: string; hint: string } | null {
  const record =
    answer && typeof answer === 'object' && !Array.isArray(answer) ? (answer as Record<string, unknown>) : null
  const needed = num(record?.samples_needed)
  if (!record || needed <= 0 || record.samples_collected === undefined) return null
  const have = num(record.samples_collected)
  if (have >= needed) return { text: `已有 ${have} 条作者润色样本（需 ${needed} 条）`, hint: '尚无章节的文风检测结果' }
  return {
    text: `文风检测需要至少 ${needed} 条作者润色样本，目前 ${have} 条`,
    // The one way a sample is made: the author rewrites the model's prose on the desk.
    hint: `样本满 ${needed} 条后才能建立文风基准并检测偏离：在编辑器里改写模型生成的段落并保存，每改写一段记一条`,
  }
}

export interface DriftDetailItem {
  dimension: string
  description: string
  severity: 'error' | 'warning' | 'success'
}

export interface DriftReading {
  /** False when the answer holds no record: a book without scored chapters has nothing to judge. */
  measured: boolean
  score: number
  chapter: number | null
  details: DriftDetailItem[]
}

const severityOf = (value: unknown): DriftDetailItem['severity'] => {
  const word = lower(value)
  if (word === 'critical' || word === 'danger' || word === 'error' || word === 'high') return 'error'
  if (word === 'warning' || word === 'medium') return 'warning'
  return 'success'
}

/**
 * The voice-drift answer as the alarm reads it: the first record's score (0..10), the chapter it was measured
 * on when the record names one, and the detail list: the record's own `details` (dimension, description,
 * severity) when it has them, else one line per character record.
 */
export function driftReadingFrom(answer: unknown): DriftReading {
  const records = Array.isArray(answer)
    ? answer.filter(
        (entry): entry is Record<string, unknown> => !!entry && typeof entry === 'object' && !Array.isArray(entry),
      )
    : []
  const first = records[0]
  if (!first) return { measured: false, score: 0, chapter: null, details: [] }
  const chapterValue = first.chapter_number ?? first.chapter
  const chapter =
    chapterValue === undefined || chapterValue === null || !Number.isFinite(Number(chapterValue))
      ? null
      : Number(chapterValue)
  const own = Array.isArray(first.details) ? (first.details as unknown[]) : []
  const details: DriftDetailItem[] = own.length
    ? own
        .filter((item): item is Record<string, unknown> => !!item && typeof item === 'object')
        .map((item) => ({
          dimension: text(item.dimension) || '—',
          description: text(item.description),
          severity: severityOf(item.severity),
        }))
    : records.map((record) => {
        const samples = num(record.sample_count)
        const score = (num(record.drift_score) * 10).toFixed(1)
        return {
          dimension: text(record.character_name) || text(record.character_id) || '—',
          description: `偏移 ${score}${samples ? ` · 样本 ${samples} 段` : ''}`,
          severity: severityOf(record.status),
        }
      })
  return { measured: true, score: num(first.drift_score) * 10, chapter, details }
}

export function driftLevel(score: number, safeThreshold = 3, dangerThreshold = 6): DriftLevel {
  if (score >= dangerThreshold) return 'danger'
  if (score >= safeThreshold) return 'warning'
  return 'safe'
}

export interface ForeshadowItem {
  id: string
  description: string
  importance: string
  plantedChapter: number
  collected: boolean
  collectedChapter: number | null
}

export function foreshadowItemsFrom(entries: unknown): ForeshadowItem[] {
  if (!Array.isArray(entries)) return []
  return entries.map((entry: Record<string, unknown>) => ({
    id: text(entry.id),
    description: text(entry.question),
    importance: ['critical', 'high', 'medium', 'low'].includes(text(entry.importance))
      ? text(entry.importance)
      : 'medium',
    plantedChapter: num(entry.chapter),
    collected: entry.status === 'consumed',
    collectedChapter:
      entry.consumed_at_chapter === null || entry.consumed_at_chapter === undefined
        ? null
        : num(entry.consumed_at_chapter),
  }))
}

export function foreshadowFigures(items: ForeshadowItem[]) {
  const total = items.length
  const collectedItems = items.filter((item) => item.collected)
  const collected = collectedItems.length
  const gaps = collectedItems
    .filter((item) => item.collectedChapter !== null)
    .map((item) => (item.collectedChapter as number) - item.plantedChapter)
  return {
    total,
    collected,
    pending: total - collected,
    rate: total ? Math.round((collected / total) * 100) : 0,
    averageGap: gaps.length ? Math.round(gaps.reduce((sum, gap) => sum + gap, 0) / gaps.length) : 0,
  }
}

/** A time as month, day, hour and minute (and second) in the Chinese locale; "--" when unreadable. */
export function formatDashboardTime(value: unknown, withSeconds = false): string {
  if (value === undefined || value === null || value === '') return '--'
  const date =
    value instanceof Date
      ? value
      : new Date(typeof value === 'number' && value < 1e12 ? value * 1000 : (value as string))
  if (Number.isNaN(date.getTime())) return '--'
  return date.toLocaleString('zh-CN', {
    month: 'numeric',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    ...(withSeconds ? { second: '2-digit' as const } : {}),
  })
}

export interface BreakerCounter {
  percent: number
  color: string
  label: string
  hint: { text: string; type: 'error' | 'warning' } | null
}

export function breakerCounter(errors: number, maxErrors: number): BreakerCounter {
  const max = maxErrors > 0 ? maxErrors : 3
  let color = '#18a058'
  if (errors >= max) color = '#d03050'
  else if (errors >= 0.66 * max) color = '#f08020'
  else if (errors > 0) color = '#f0a020'
  let hint: BreakerCounter['hint'] = null
  if (errors >= max) hint = { text: '已触发熔断', type: 'error' }
  else if (errors > 0) hint = { text: `距离熔断 ${max - errors} 次`, type: 'warning' }
  return { percent: Math.min((errors / max) * 100, 100), color, label: `连续错误: ${errors} / ${max}`, hint }
}
