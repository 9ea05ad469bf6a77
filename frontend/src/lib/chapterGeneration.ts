// The pure parts of a desk generation run: the phase table, the reducer of the
// chapter stream's events, the merge of the two template editors' variables
// and the session cache of a chapter's beats.
import { readableFailureText } from '../api/http/failureTexts'
import { normalizeBeats, type ChapterGenerationResult, type NormalizedBeat } from '../api/storyGeneration'

// The tag of the run's own steps in the event log (the author reads it; the transport's name means nothing to them).
export const RUN_TAG = '流程'

export interface PhaseInfo {
  percent: number
  stage: string
  log: string
}

const PHASES: Record<string, PhaseInfo> = {
  planning: { percent: 14, stage: '宏观规划…', log: '宏观规划' },
  context: { percent: 28, stage: '组装上下文…', log: '组装上下文' },
  script: { percent: 52, stage: '生成六模块剧本…', log: '生成剧本' },
  outline_planning: { percent: 48, stage: '章节执行剧本准备…', log: '执行剧本准备' },
  chapter_plan_ready: { percent: 50, stage: '章节执行剧本已就绪…', log: '执行剧本已就绪' },
  prose: { percent: 78, stage: '正文撰写…', log: '正文撰写' },
  llm: { percent: 72, stage: '撰写正文…', log: '正文撰写（兼容）' },
  post: { percent: 92, stage: '质检与收尾…', log: '质检与收尾' },
}

/** Percent, stage text and log text of a phase; any other phase gives 12 % and its own key. */
export function phaseInfo(phase: string): PhaseInfo {
  return PHASES[phase] ?? { percent: 12, stage: phase, log: phase }
}

export interface LogEntry {
  tag: string
  msg: string
}

export const MAX_LOG_ENTRIES = 7

/** The log with `entry` appended, keeping only the last seven entries. */
export function appendLog(log: LogEntry[], entry: LogEntry): LogEntry[] {
  return [...log, entry].slice(-MAX_LOG_ENTRIES)
}

/** Colour of a log tag. */
export function logTagType(tag: string): 'info' | 'warning' | 'success' | 'primary' | 'default' {
  if (tag === RUN_TAG) return 'info'
  if (tag === '规划') return 'warning'
  if (tag === '节拍') return 'success'
  if (tag === '正文') return 'primary'
  return 'default'
}

export interface GenerationRun {
  percent: number
  stage: string
  phase: string
  partitions: number
  chunks: number
  chars: number
  estimatedTokens: number
  output: string
  log: LogEntry[]
  result: ChapterGenerationResult | null
  // Beats the run produced (from `beats_generated` or the result), or null.
  beats: NormalizedBeat[] | null
  streamFailed: boolean
  // True: no usable beat split; false: a good split; null: not known yet.
  preplanFailed: boolean | null
  error: string
  // Set when the finished chapter is mostly not Chinese: the author is asked before saving it.
  languageWarning: string
  // Set once a terminal event ("done" or "error") arrived.
  finished: boolean
}

/** A run that has just connected. */
export function startRun(): GenerationRun {
  return {
    percent: 8,
    stage: '连接中…',
    phase: '',
    partitions: 0,
    chunks: 0,
    chars: 0,
    estimatedTokens: 0,
    output: '',
    log: [{ tag: RUN_TAG, msg: '正在连接生成服务…' }],
    result: null,
    beats: null,
    streamFailed: false,
    preplanFailed: null,
    error: '',
    languageWarning: '',
    finished: false,
  }
}

const asText = (value: unknown) => (typeof value === 'string' ? value : '')
const asNumber = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : undefined)

function withPhase(run: GenerationRun, phase: string): GenerationRun {
  const info = phaseInfo(phase)
  return { ...run, phase, percent: info.percent, stage: info.stage }
}

/** The run after one event of the chapter stream. `result` is the parsed "done" payload. */
export function reduceGenerationEvent(
  run: GenerationRun,
  event: Record<string, unknown>,
  result?: ChapterGenerationResult,
): GenerationRun {
  switch (event.type) {
    case 'phase': {
      const phase = asText(event.phase)
      const next = withPhase(run, phase)
      return { ...next, log: appendLog(run.log, { tag: RUN_TAG, msg: phaseInfo(phase).log }) }
    }
    case 'beats_generated': {
      const beats = normalizeBeats(event.beats)
      const next = withPhase({ ...run, partitions: 0 }, 'prose')
      const msg = beats.length ? `历史拆拍结果 ×${beats.length}` : '规划未返回拆拍'
      return {
        ...next,
        beats,
        preplanFailed: beats.length >= 2 ? false : beats.length === 0 ? true : run.preplanFailed,
        log: appendLog(run.log, { tag: '规划', msg }),
      }
    }
    case 'llm_chunk': {
      if (asText(event.stage) !== 'outline_partition') return run
      const partitions = run.partitions + 1
      const text = asText(event.text)
      const log =
        partitions === 1 || partitions % 4 === 0
          ? appendLog(run.log, { tag: '规划', msg: `执行剧本增量 ×${partitions}（+${text.length}）` })
          : run.log
      return {
        ...run,
        partitions,
        phase: 'outline_planning',
        stage: '章节执行剧本准备…',
        percent: Math.max(run.percent, 48),
        log,
      }
    }
    case 'chunk': {
      const chunks = run.chunks + 1
      const output = run.output + asText(event.text)
      const stats =
        event.stats && typeof event.stats === 'object' ? (event.stats as Record<string, unknown>) : undefined
      let log = run.log
      if (chunks === 1) log = appendLog(log, { tag: '正文', msg: '正文开始流式输出…' })
      else if (chunks % 32 === 0) log = appendLog(log, { tag: '正文', msg: `已收到正文 ×${chunks}` })
      return {
        ...run,
        chunks: asNumber(stats?.chunks) ?? chunks,
        output,
        chars: asNumber(stats?.chars) ?? [...output].length,
        estimatedTokens: asNumber(stats?.estimated_tokens) ?? run.estimatedTokens,
        log,
      }
    }
    case 'done': {
      const done = result ?? {
        content: asText(event.content),
        consistency_report: { issues: [], warnings: [], suggestions: [] },
        token_count: 0,
        output_tokens: 0,
        total_tokens: 0,
        chars: 0,
      }
      const beats = done.beats?.length ? done.beats : run.beats
      const beatCount = done.beats?.length ?? run.beats?.length ?? 0
      return {
        ...run,
        result: done,
        output: done.content,
        percent: 100,
        stage: '已完成',
        beats,
        streamFailed: false,
        preplanFailed: beatCount <= 1,
        languageWarning: asText(event.language_warning),
        finished: true,
        log: appendLog(run.log, { tag: RUN_TAG, msg: '生成完成' }),
      }
    }
    case 'heartbeat':
      return waitingForModel(run, asText(event.message))
    case 'error': {
      const message = asText(event.message) || '生成失败'
      return keepCutDraft(
        {
          ...run,
          error: message,
          streamFailed: true,
          preplanFailed: true,
          finished: true,
          log: appendLog(run.log, { tag: RUN_TAG, msg: `失败：${readableFailureText(message)}` }),
        },
        event,
      )
    }
    default:
      return run
  }
}

/** A model that has not answered yet: the stage says so, logged once per wait. */
function waitingForModel(run: GenerationRun, message: string): GenerationRun {
  const text = message || '等待模型响应'
  const last = run.log.at(-1)
  const log = last?.msg === text ? run.log : appendLog(run.log, { tag: RUN_TAG, msg: text })
  return { ...run, stage: text, log }
}

/** Prose cut off midway stays in the editor as a draft (the author decides whether to save it), never as a finished chapter. */
function keepCutDraft(run: GenerationRun, event: Record<string, unknown>): GenerationRun {
  const partial = asText(event.partial_content)
  if (!partial) return run
  return {
    ...run,
    output: partial,
    log: appendLog(run.log, { tag: '正文', msg: '正文未写完，已保留为草稿，可修改后再保存' }),
  }
}

/** The run after the request itself failed (no answer, not a stream). */
export function failRequest(run: GenerationRun): GenerationRun {
  return {
    ...run,
    error: '生成失败',
    streamFailed: true,
    preplanFailed: true,
    finished: true,
    log: appendLog(run.log, { tag: RUN_TAG, msg: '请求失败' }),
  }
}

/** The run once the stream ended: below 100 % (and not stopped) the stage and percent are cleared. */
export function endRun(run: GenerationRun): GenerationRun {
  return run.percent < 100 ? { ...run, stage: '', percent: 0 } : run
}

export interface VariablePair {
  key: string
  value: string
}

/** The pairs of both editors with a key, merged into one map (the prose editor's win); undefined when empty. */
export function mergePromptVariables(
  script: VariablePair[],
  prose: VariablePair[],
): Record<string, string> | undefined {
  const merged: Record<string, string> = {}
  for (const pair of [...script, ...prose]) {
    const key = pair.key.trim()
    if (key) merged[key] = pair.value
  }
  return Object.keys(merged).length ? merged : undefined
}

export interface GenerationRequest {
  chapterNumber: number
  outline: string
  fallbackOutline: string
  sceneDirectorResult: Record<string, unknown> | null
  regenerate: boolean
  improvement: string
  profileId: string | null
  scriptTemplate: { enabled: boolean; text: string; variables: VariablePair[] }
  proseTemplate: { enabled: boolean; text: string; variables: VariablePair[] }
}

/** The body of the chapter stream request. */
export function generationBody(request: GenerationRequest): Record<string, unknown> {
  const body: Record<string, unknown> = {
    chapter_number: request.chapterNumber,
    outline: request.outline.trim() ? request.outline : request.fallbackOutline,
    scene_director_result: request.sceneDirectorResult,
  }
  const guidance = request.improvement.trim()
  if (request.regenerate && guidance) body.regeneration_guidance = guidance
  if (request.profileId) body.profile_id = request.profileId
  if (request.scriptTemplate.enabled && request.scriptTemplate.text.trim())
    body.script_prompt_template = request.scriptTemplate.text
  if (request.proseTemplate.enabled && request.proseTemplate.text.trim())
    body.prose_prompt_template = request.proseTemplate.text
  const variables = mergePromptVariables(request.scriptTemplate.variables, request.proseTemplate.variables)
  if (variables) body.prompt_variables = variables
  return body
}

/** Session-storage key of a chapter's beats. */
export const beatCacheKey = (slug: string, chapterNumber: number) => `vx-assist-beats:${slug}:${chapterNumber}`

type KeyValueStore = Pick<Storage, 'getItem' | 'setItem'>

/** Stores the beats; only for a slug, a number ≥ 1 and a non-empty list. */
export function writeCachedBeats(
  store: KeyValueStore,
  slug: string,
  chapterNumber: number,
  beats: NormalizedBeat[],
): void {
  if (!slug || !(chapterNumber >= 1) || !beats.length) return
  try {
    store.setItem(beatCacheKey(slug, chapterNumber), JSON.stringify(beats))
  } catch {
    // A full or disabled storage only loses the cache.
  }
}

/** The cached beats of a chapter, normalised; [] when none or unreadable. */
export function readCachedBeats(store: KeyValueStore, slug: string, chapterNumber: number): NormalizedBeat[] {
  if (!slug || !(chapterNumber >= 1)) return []
  try {
    const raw = store.getItem(beatCacheKey(slug, chapterNumber))
    return raw ? normalizeBeats(JSON.parse(raw)) : []
  } catch {
    return []
  }
}

/** True when a snapshot refusal means "nothing to snapshot": HTTP 422 or a message with "内容为空". */
export function isEmptySnapshotRefusal(status: number | undefined, message: string): boolean {
  return status === 422 || message.includes('内容为空')
}

export interface ProfileChoice {
  options: { label: string; value: string }[]
  active: string | null
}

/** The model profiles of the console's panel as "{name} ({model, else protocol})", and the active one. */
export function profileChoice(panel: unknown): ProfileChoice {
  const config =
    panel && typeof panel === 'object'
      ? ((panel as Record<string, unknown>).config as Record<string, unknown> | undefined)
      : undefined
  const profiles = Array.isArray(config?.profiles) ? (config?.profiles as Record<string, unknown>[]) : []
  const options = profiles
    .filter((profile) => profile && typeof profile.id === 'string' && profile.id)
    .map((profile) => ({
      label: `${asText(profile.name) || asText(profile.id)} (${asText(profile.model) || asText(profile.protocol)})`,
      value: asText(profile.id),
    }))
  const active = asText(config?.active_profile_id)
  return { options, active: active || null }
}
