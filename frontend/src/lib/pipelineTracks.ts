/** The pipeline tracks' pure rules: step states, the after-chapter sub-steps, dwell texts and event ages, read from the autopilot status record. */

import { tensionScore, tensionText } from './tensionScale'

export type TrackStatus = Record<string, unknown> | null | undefined

export type StepState = 'muted' | 'done' | 'current' | 'pending'
export type SubStepState = 'done' | 'current' | 'pending' | 'fail'

export interface TrackStep {
  index: number
  id: string
  label: string
  description?: string
}

export const STORY_PIPELINE_STEPS: readonly TrackStep[] = [
  { index: 1, id: 'find_chapter', label: '章节定位' },
  { index: 2, id: 'build_context', label: '组装上下文' },
  { index: 3, id: 'generate_script', label: '剧本生成' },
  { index: 4, id: 'generate_prose', label: '正文撰写' },
  { index: 5, id: 'validate_policy', label: '策略校验' },
  { index: 6, id: 'persist_chapter', label: '章节落盘' },
  { index: 7, id: 'voice_audit', label: '文风审计' },
  { index: 8, id: 'aftermath', label: '章后管线' },
  { index: 9, id: 'score_tension', label: '张力打分' },
  { index: 10, id: 'finalize', label: '收尾' },
]

interface AftermathSubStep extends TrackStep {
  detail: string
  flags: readonly string[]
}

export const AFTERMATH_SUBSTEPS: readonly AftermathSubStep[] = [
  { index: 1, id: 'summary', label: '摘要事件', detail: '摘要 / 事件 / 场景信号', flags: ['narrative_sync_ok'] },
  { index: 2, id: 'beats', label: '叙事节拍', detail: 'beat_sections 对齐', flags: ['narrative_sync_ok'] },
  { index: 3, id: 'vector', label: '向量索引', detail: '语义检索落库', flags: ['vector_stored'] },
  { index: 4, id: 'foreshadow', label: '伏笔账本', detail: '埋线 / 兑现记录', flags: ['foreshadow_stored'] },
  { index: 5, id: 'kg', label: 'KG 关系条目', detail: '实体关系抽取', flags: ['triples_extracted'] },
  { index: 6, id: 'causal', label: '因果边', detail: '动作后果链路', flags: ['causal_edges_stored'] },
  {
    index: 7,
    id: 'character',
    label: '角色状态',
    detail: '立场 / 情绪投影',
    flags: ['character_mutations_stored', 'character_reconcile_ok'],
  },
  {
    index: 8,
    id: 'debt',
    label: '叙事债务',
    detail: '承诺 / 风险更新',
    flags: ['debt_updated', 'evolution_snapshot_ok'],
  },
]

export const AUDIT_STEPS: readonly TrackStep[] = [
  { index: 1, id: 'prepare', label: '审计准备', description: '锁定章节与正文' },
  { index: 2, id: 'voice', label: '文风预检', description: '指纹相似度 / 漂移' },
  { index: 3, id: 'aftermath', label: '结果校准', description: '核对章后产物' },
  { index: 4, id: 'tension', label: '张力打分', description: '章节压力曲线' },
  { index: 5, id: 'snapshot', label: '审计快照', description: '结果写入状态面板' },
  { index: 6, id: 'finalize', label: '收尾推进', description: '进入下一章或停机' },
]

const text = (value: unknown): string => (value === undefined || value === null ? '' : String(value))
const finite = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null)
const record = (value: unknown): Record<string, unknown> | null =>
  value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null

/** A track's step state for the current step `current` (0: none, every step muted). */
export function stepState(index: number, current: number): StepState {
  if (current <= 0) return 'muted'
  if (index === current) return 'current'
  return index < current ? 'done' : 'pending'
}

/** "本步已停留 {s} 秒" below a minute, "本步已停留 {m} 分 {r} 秒" from then on; never negative. */
export function dwellText(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0))
  if (whole < 60) return `本步已停留 ${whole} 秒`
  return `本步已停留 ${Math.floor(whole / 60)} 分 ${whole % 60} 秒`
}

/** Age of an event stamped `t` seconds since the epoch. */
export function eventAge(t: unknown, nowSeconds: number): string {
  const stamp = finite(t)
  if (stamp === null) return '—'
  const s = Math.max(0, Math.floor(nowSeconds - stamp))
  if (s < 45) return `${s}s 前`
  if (s < 3600) return `${Math.floor(s / 60)}m 前`
  return `${Math.floor(s / 3600)}h 前`
}

/** The chapter pipeline's step in progress: 1..10, else 0. */
export function storyWave(status: TrackStatus): number {
  const wave = finite(status?.story_pipeline_wave_index)
  return wave !== null && Number.isInteger(wave) && wave >= 1 && wave <= 10 ? wave : 0
}

/** Seconds spent in the current wave, or null when it cannot be told. */
export function storyDwellSeconds(status: TrackStatus, nowSeconds: number): number | null {
  const entered = finite(status?.story_pipeline_wave_entered_at)
  if (entered === null || storyWave(status) < 1) return null
  return Math.max(0, nowSeconds - entered)
}

const AFTERMATH_SUBSTEP_NAMES = new Set(['audit_aftermath', 'chapter_aftermath', 'chapter_aftermath_done'])

export interface AftermathView {
  live: boolean
  shown: boolean
  states: SubStepState[]
  hint: string
}

/** The after-chapter block of the story track. */
export function aftermathView(status: TrackStatus, nowSeconds: number): AftermathView {
  const wave = storyWave(status)
  const live = wave === 8 || AFTERMATH_SUBSTEP_NAMES.has(text(status?.writing_substep))
  const liveStatus = text(status?.aftermath_live_status)
  const settling = live && liveStatus !== 'done'
  let source: Record<string, unknown> | null = null
  if (!settling) {
    const liveChapter = status?.aftermath_live_chapter_number
    const chapter = status?.current_chapter_number
    const sameChapter =
      liveChapter === undefined ||
      liveChapter === null ||
      chapter === undefined ||
      chapter === null ||
      text(liveChapter) === text(chapter)
    if (liveStatus === 'done' && sameChapter) source = record(status)
    else source = record(status?.last_chapter_audit) ?? record(status)
  }
  const states: SubStepState[] = AFTERMATH_SUBSTEPS.map((step) => {
    if (!source) return 'pending'
    const present = step.flags.find((flag) => source![flag] !== undefined && source![flag] !== null)
    const value = present === undefined ? undefined : source[present]
    if (value === true) return 'done'
    if (value === false && step.index <= 2 && liveStatus === 'failed' && !live) return 'fail'
    return 'pending'
  })
  if (settling) {
    const entered = finite(status?.story_pipeline_wave_entered_at)
    const progress = entered === null ? 1 : Math.min(8, Math.floor(Math.max(0, nowSeconds - entered) / 3) + 1)
    states.forEach((state, i) => {
      if (state === 'done' || state === 'fail') return
      const index = i + 1
      if (index < progress) states[i] = 'done'
      else if (index === progress) states[i] = 'current'
    })
  }
  const failed = states.filter((state) => state === 'fail').length
  const done = states.filter((state) => state === 'done').length
  let hint: string
  if (settling) {
    const current = states.indexOf('current')
    const label = text(status?.writing_substep_label)
    hint = current >= 0 ? `正在处理：${AFTERMATH_SUBSTEPS[current]?.label ?? ''}` : label || '实时处理中'
  } else if (failed > 0) {
    hint = `${failed} 项需复查`
  } else if (done > 0) {
    hint = `${done}/8 已确认`
  } else {
    hint = '等待章后结果'
  }
  const shown = wave === 8 || live || (wave > 8 && (done > 0 || failed > 0))
  return { live, shown, states, hint }
}

/** The beat card of waves 3 and 4, or null. */
export function beatCard(status: TrackStatus): { title: string; hint: string; detail: string } | null {
  const wave = storyWave(status)
  if (wave !== 3 && wave !== 4) return null
  const target = finite(status?.chapter_target_words) ?? 0
  const hint = target > 0 ? `目标 ${target} 字` : ''
  if (wave === 3) return { title: '剧本生成', hint, detail: text(status?.writing_substep_label) || '生成导演剧本' }
  return { title: '正文撰写', hint, detail: `实时撰写正文中（目标 ${target > 0 ? target : '?'} 字）` }
}

export interface TrackEvent {
  t: unknown
  wave: unknown
  label: string
  substep: string
}

/** The last 12 events, newest first. */
export function recentEvents(status: TrackStatus): TrackEvent[] {
  const events = Array.isArray(status?.story_pipeline_events) ? (status!.story_pipeline_events as unknown[]) : []
  return events
    .map((event) => record(event))
    .filter((event): event is Record<string, unknown> => event !== null)
    .slice(-12)
    .reverse()
    .map((event) => ({ t: event.t, wave: event.wave, label: text(event.label), substep: text(event.substep) }))
}

/** The audit's current step: 0 (none) to 5; step 6 is never current. */
export function auditStep(status: TrackStatus): number {
  const substep = text(status?.writing_substep)
  const progress = text(status?.audit_progress)
  const auditing = text(status?.current_stage) === 'auditing'
  if (substep === 'pipeline_done') return 1
  if (substep === 'audit_voice_check' || progress === 'voice_check') return 2
  if (substep === 'audit_aftermath' || progress === 'aftermath_pipeline') return 3
  if (substep === 'audit_tension' || progress === 'tension_scoring') return 4
  if (record(status?.last_chapter_audit) && auditing) return 5
  return auditing ? 1 : 0
}

/** The audit's third step as the status names it. */
export function auditAftermathStep(status: TrackStatus): TrackStep {
  if (status?.audit_aftermath_reused === true)
    return { index: 3, id: 'aftermath', label: '结果复用', description: '沿用十步产物' }
  if (status?.audit_aftermath_rebuilt === true)
    return { index: 3, id: 'aftermath', label: '章后重建', description: '改写后同步' }
  return AUDIT_STEPS[2] as TrackStep
}

/** The note under the audit track for the current step. */
export function auditNote(status: TrackStatus, step: number): string {
  const audit = record(status?.last_chapter_audit)
  if (step === 2 && audit && finite(audit.similarity_score) !== null) {
    return `文风相似度 ${(audit.similarity_score as number).toFixed(3)}${audit.drift_alert === true ? ' · 漂移告警' : ''}`
  }
  if (step === 3 && status?.audit_aftermath_reused === true)
    return '已复用写作管线第 8 步结果，未重复执行叙事 / 向量 / KG'
  if (step === 3 && status?.audit_aftermath_rebuilt === true) return '文风审计改写了正文，正在重建叙事 / 向量 / KG 结果'
  if (step === 3 && audit) {
    const parts = [
      audit.narrative_sync_ok === true ? '叙事已同步' : '',
      audit.vector_stored === true ? '向量已落库' : '',
      audit.triples_extracted === true ? 'KG 已抽取' : '',
    ].filter(Boolean)
    return parts.length ? parts.join(' · ') : '正在把正文转成叙事、向量与知识图谱资产'
  }
  if (step === 4 && audit && tensionScore(audit.tension) !== null) return `张力 ${tensionText(audit.tension)}`
  const steps = AUDIT_STEPS.map((item) => (item.index === 3 ? auditAftermathStep(status) : item))
  return steps[step - 1]?.description ?? ''
}
