/** The story evolution panel's pure parts: text cutting, scores, the risk queue and the status patch. */
import type { LooseRecord } from './looseRecord'
import type { EvolutionPatch, EvolutionSnapshot, GovernanceBudget, GovernanceReport } from '../api/evolutionApi'

export type TagType = 'success' | 'warning' | 'error' | 'info' | 'default'

/** Whitespace runs become one blank; longer than `limit` characters → the first `limit` and "...". */
export function cutText(text: string | null | undefined, limit: number): string {
  const normalised = String(text ?? '')
    .replace(/\s+/g, ' ')
    .trim()
  const chars = Array.from(normalised)
  return chars.length > limit ? chars.slice(0, limit).join('') + '...' : normalised
}

/** The non-empty normalised parts joined by "；", then cut. */
export function joinCut(parts: ReadonlyArray<string | null | undefined>, limit: number): string {
  const kept = parts.map((part) => cutText(part, Number.MAX_SAFE_INTEGER)).filter((part) => part !== '')
  return cutText(kept.join('；'), limit)
}

/** A JSON Pointer token: "~" as "~0", then "/" as "~1". */
export function escapePointerToken(token: string): string {
  return token.replace(/~/g, '~0').replace(/\//g, '~1')
}

export const characterStatuses = ['alive', 'dead', 'missing', 'ambiguous', 'severely_injured'] as const

const CHARACTER_STATUS_LABELS: Record<string, string> = {
  alive: '在世',
  dead: '已死亡',
  missing: '失踪',
  ambiguous: '生死未明',
  severely_injured: '重伤',
}
const SNAPSHOT_STATUS_LABELS: Record<string, string> = { active: '生效中', stale: '待更新', blocked: '受阻' }
const CONFLICT_LEVEL_LABELS: Record<string, string> = { blocking: '阻断', warning: '提醒', info: '提示' }

const labelIn = (table: Record<string, string>, value: string | null | undefined, fallback: string) => {
  const key = (value ?? '').trim()
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key]! : fallback
}

const ACTION_TYPE_LABELS: Record<string, string> = {
  MOVE_CHARACTER: '角色移动',
  SET_CHARACTER_STATUS: '角色状态',
  NOTE_CHARACTER: '角色记录',
  TRANSFER_ITEM: '物品转手',
  REVEAL_FACT: '揭示事实',
  UPDATE_DEBT_PROGRESS: '伏笔推进',
  UPDATE_STORYLINE_PROGRESS: '故事线推进',
  SET_SCENE_STATE: '场景状态',
  SET_EMOTIONAL_RESIDUE: '情绪余波',
  COMPLETE_EVENT: '事件完成',
}

/** A standard action's kind in the author's words. */
export const actionTypeLabel = (type: string | null | undefined): string =>
  labelIn(ACTION_TYPE_LABELS, type, '状态动作')

const hasIdeograph = (text: string) => /[\u4e00-\u9fff]/.test(text)

/** A character of the state: its own name, else a key that is already a Chinese name, never a bare id. */
export function stateCharacterName(key: string, record: { name?: string | null } | null | undefined): string {
  const name = (record?.name ?? '').trim()
  if (name) return name
  return hasIdeograph(key) ? key : '未命名角色'
}

/** A character's status as the author reads it; an unknown stored word is not shown as such. */
export const characterStatusLabel = (status: string | null | undefined): string =>
  labelIn(CHARACTER_STATUS_LABELS, status || 'alive', '状态未明')

/** A snapshot's status; none yet reads 未生成. */
export const snapshotStatusLabel = (status: string | null | undefined): string =>
  status ? labelIn(SNAPSHOT_STATUS_LABELS, status, '状态未明') : '未生成'

export const conflictLevelLabel = (level: string | null | undefined): string =>
  labelIn(CONFLICT_LEVEL_LABELS, level || 'warning', '提醒')

/** The one patch a status choice posts. */
export function statusPatch(characterKey: string, status: string): EvolutionPatch {
  return { op: 'replace', path: `/characters/${escapePointerToken(characterKey)}/status`, value: status }
}

export interface EvolutionRisk {
  kind: '治理' | '状态'
  title: string
  detail: string
  type: 'error' | 'warning'
}

/** Governance issues first, then the latest snapshot's conflicts; at most 12. */
export function riskQueue(
  report: GovernanceReport | null | undefined,
  snapshot: EvolutionSnapshot | null | undefined,
): EvolutionRisk[] {
  const risks: EvolutionRisk[] = []
  for (const issue of report?.issues ?? []) {
    risks.push({
      kind: '治理',
      title: issue.title,
      detail: issue.suggestion || issue.detail,
      type: issue.severity === 'high' || issue.severity === 'critical' ? 'error' : 'warning',
    })
  }
  for (const conflict of snapshot?.conflicts ?? []) {
    risks.push({
      kind: '状态',
      title: conflict.conflict_type || conflict.type || 'Conflict',
      detail: conflict.message ?? '',
      type: conflict.level === 'blocking' ? 'error' : 'warning',
    })
  }
  return risks.slice(0, 12)
}

/** The hero's overall tag. */
export function overallTag(risks: ReadonlyArray<EvolutionRisk>): { text: string; type: TagType } {
  if (risks.some((risk) => risk.type === 'error')) return { text: '需处理', type: 'error' }
  if (risks.length > 0) return { text: '有提醒', type: 'warning' }
  return { text: '可推进', type: 'success' }
}

export function promiseScore(report: GovernanceReport | null | undefined): { text: string; width: number } {
  const rate = report?.promise_hit_rate
  if (typeof rate !== 'number' || Number.isNaN(rate)) return { text: '未评估', width: 0 }
  const percent = Math.round(rate * 100)
  return { text: `${percent}%`, width: Math.min(100, Math.max(0, percent)) }
}

export function snapshotScore(snapshot: EvolutionSnapshot | null | undefined): { text: string; note: string } {
  if (!snapshot) return { text: '未生成', note: '等待章节保存' }
  const conflicts = snapshot.conflicts?.length ?? 0
  return {
    text: `第 ${snapshot.chapter_number} 章`,
    note: conflicts > 0 ? `${conflicts} 个冲突待处理` : '连续性可回放',
  }
}

export function budgetLine(budget: GovernanceBudget | null | undefined): string {
  if (!budget) return '等待治理层生成下一章预算'
  return `第 ${budget.chapter_number} 章 · 揭秘 ${budget.allowed_reveal_level} · 新线 ${budget.max_new_storylines} · 债务 ${budget.max_debt_closures}`
}

export function mustServeLine(budget: GovernanceBudget | null | undefined): string {
  const tags = budget?.must_serve_promise_tags ?? []
  return tags.length ? tags.join('、') : '无强制承诺标签'
}

/** The governance tag's colour by the report's severity. */
export function severityTagType(severity: string | null | undefined): TagType {
  if (severity === 'critical' || severity === 'high') return 'error'
  if (severity === 'medium') return 'warning'
  if (severity === 'low') return 'info'
  return 'success'
}

/** The continuity tag's colour by the latest snapshot. */
export function snapshotTagType(snapshot: EvolutionSnapshot | null | undefined): TagType {
  if (!snapshot) return 'default'
  if (snapshot.status === 'blocked' || (snapshot.conflicts?.length ?? 0) > 0) return 'error'
  if (snapshot.status === 'stale') return 'warning'
  return 'success'
}

/** Anchors typed as one text: split at "、", "，", "," and line breaks, blanks dropped. */
export function splitAnchors(text: string): string[] {
  return text
    .split(/[、，,\n]/)
    .map((part) => part.trim())
    .filter((part) => part !== '')
}

/** The governance cockpit's note under the report's severity. */
export function governanceStatusNote(report: GovernanceReport | null | undefined): string {
  if (report?.should_pause_autopilot) return '严重结构风险已阻断'
  if (report?.issues?.length) return '建议写入下一章预算'
  return '可继续自动驾驶'
}

/** One open debt of the cockpit: its title and text by the record's first filled field. */
export function debtLine(debt: Record<string, unknown>): { title: string; text: string } {
  const first = (...keys: string[]) =>
    keys.map((key) => debt[key]).find((value) => typeof value === 'string' && value !== '') as string | undefined
  return {
    title: first('title', 'debt_type', 'summary') ?? '未命名债务',
    text: first('description', 'evidence', 'status') ?? '',
  }
}

/** The cockpit lists the first six open debts; its count stays the whole list's. */
export const shownDebtCount = 6

export interface GuideCard {
  key: string
  title: string
  meta: string
  detail: string
  type: TagType
}

type Loose = LooseRecord | null | undefined

const textOf = (value: unknown): string => (typeof value === 'string' ? value : '')

function namedLines(items: unknown, count: number, describe: (item: LooseRecord) => string): string[] {
  return (Array.isArray(items) ? items : []).slice(0, count).map((item) => describe(item ?? {}))
}

/** "引导落点": the constraints the setup wrote, at most 10, each only when its source exists. */
export function guideCards(novel: Loose, bible: Loose, outline: Loose): GuideCard[] {
  const cards: GuideCard[] = []
  const genre = textOf(novel?.locked_genre)
  const world = textOf(novel?.locked_world_preset)
  const premise = textOf(novel?.premise)
  if (genre || world) {
    cards.push({
      key: 'genre-world',
      title: '类型与世界基调',
      meta: genre || '赛道',
      detail: cutText(world || premise, 150) || '已在建档阶段锁定类型方向。',
      type: 'info',
    })
  }
  if (premise)
    cards.push({ key: 'premise', title: '初始粗纲', meta: '粗纲', detail: cutText(premise, 170), type: 'default' })
  const structure = textOf(novel?.locked_story_structure)
  const pacing = textOf(novel?.locked_pacing)
  if (structure || pacing)
    cards.push({
      key: 'structure',
      title: '故事骨架与节奏',
      meta: '结构',
      detail: joinCut([structure, pacing], 150),
      type: 'success',
    })
  const overview = textOf(outline?.main_story_overview)
  const conflict = textOf(outline?.core_conflict)
  if (overview || conflict) {
    const stages = Array.isArray(outline?.stage_plan) ? outline.stage_plan.length : 0
    cards.push({
      key: 'plot-outline',
      title: '主线总纲',
      meta: `${stages} 阶段`,
      detail: cutText(overview || conflict, 170),
      type: 'info',
    })
  }
  if (conflict)
    cards.push({
      key: 'core-conflict',
      title: '核心冲突',
      meta: '冲突',
      detail: cutText(conflict, 150),
      type: 'warning',
    })
  const ending = textOf(outline?.expected_ending)
  if (ending)
    cards.push({ key: 'ending', title: '结局走向', meta: '收束', detail: cutText(ending, 150), type: 'success' })
  const characters = Array.isArray(bible?.characters) ? bible.characters : []
  if (characters.length) {
    const lines = namedLines(characters, 5, (c) => {
      const name = textOf(c.name)
      const why = textOf(c.core_motivation) || textOf(c.description)
      return why ? `${name}：${why}` : name
    })
    cards.push({
      key: 'characters',
      title: '核心人物',
      meta: `${characters.length} 人`,
      detail: joinCut(lines, 170),
      type: 'default',
    })
  }
  const settings = Array.isArray(bible?.world_settings) ? bible.world_settings : []
  if (settings.length) {
    const lines = namedLines(settings, 4, (s) => `${textOf(s.name)}：${textOf(s.description)}`)
    cards.push({
      key: 'world-settings',
      title: '世界观落点',
      meta: `${settings.length} 条`,
      detail: joinCut(lines, 170),
      type: 'info',
    })
  }
  const locations = Array.isArray(bible?.locations) ? bible.locations : []
  if (locations.length) {
    const lines = namedLines(locations, 4, (l) => `${textOf(l.name)}：${textOf(l.description)}`)
    cards.push({
      key: 'locations',
      title: '关键地点',
      meta: `${locations.length} 处`,
      detail: joinCut(lines, 150),
      type: 'default',
    })
  }
  const notes = Array.isArray(bible?.style_notes)
    ? bible.style_notes.map((n: unknown) => (typeof n === 'string' ? n : textOf((n as Loose)?.content)))
    : []
  const style = textOf(bible?.style) || joinCut(notes, 170) || textOf(novel?.locked_writing_style)
  if (style)
    cards.push({ key: 'style', title: '文风公约', meta: 'Style', detail: cutText(style, 170), type: 'success' })
  const special = textOf(novel?.special_requirements)
  if (special)
    cards.push({
      key: 'special-requirements',
      title: '特殊要求',
      meta: '约束',
      detail: cutText(special, 150),
      type: 'warning',
    })
  return cards.slice(0, 10)
}
