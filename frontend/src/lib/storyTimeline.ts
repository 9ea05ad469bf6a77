/**
 * Labels and small rules of the timeline view of "故事演进": storyline types and roles, the four phases,
 * confluence markers, relative times and the snapshot detail's pointer tags. Pure.
 */

export interface StorylineTypeLabel {
  label: string
  short: string
  color: string
  tag: string
}

export const STORYLINE_TYPES: Record<string, StorylineTypeLabel> = {
  main_plot: { label: '主线', short: '', color: '#6366f1', tag: 'primary' },
  romance: { label: '爱情线', short: '情感', color: '#ec4899', tag: 'error' },
  revenge: { label: '复仇线', short: '复仇', color: '#ef4444', tag: 'warning' },
  mystery: { label: '悬疑线', short: '悬疑', color: '#8b5cf6', tag: 'info' },
  growth: { label: '成长线', short: '成长', color: '#10b981', tag: 'success' },
  political: { label: '政治线', short: '政治', color: '#f59e0b', tag: 'default' },
  adventure: { label: '冒险线', short: '冒险', color: '#06b6d4', tag: 'default' },
  family: { label: '家庭线', short: '家族', color: '#f97316', tag: 'default' },
  friendship: { label: '友情线', short: '友情', color: '#84cc16', tag: 'default' },
  general: { label: '通用', short: '', color: '#94a3b8', tag: 'default' },
}

/** "sub_plot" reads as general, "dark_line" as mystery; "main" and "mainplot" as main_plot. */
export function storylineType(type: string | null | undefined): string {
  const key = (type ?? '').trim()
  if (key === 'main' || key === 'mainplot') return 'main_plot'
  if (key === 'sub_plot') return 'general'
  if (key === 'dark_line') return 'mystery'
  return STORYLINE_TYPES[key] ? key : 'general'
}

export function storylineTypeLabel(type: string | null | undefined): StorylineTypeLabel {
  return STORYLINE_TYPES[storylineType(type)] ?? STORYLINE_TYPES.general!
}

/** The theme options of the new-storyline dialog: "通用" and the short labels of the other types. */
export function themeOptions(): Array<{ value: string; label: string }> {
  return [{ value: 'general', label: '通用' }].concat(
    Object.entries(STORYLINE_TYPES)
      .filter(([key]) => key !== 'main_plot' && key !== 'general')
      .map(([value, entry]) => ({ value, label: entry.short })),
  )
}

export type StorylineRole = 'main' | 'sub' | 'dark'

export function storylineRole(role: string | null | undefined): string {
  const key = (role ?? '').trim()
  if (key === 'main_plot') return 'main'
  if (key === 'sub_plot') return 'sub'
  if (key === 'dark_line') return 'dark'
  return key
}

const ROLES: Record<string, { label: string; tag: string }> = {
  main: { label: '主线', tag: 'success' },
  sub: { label: '支线', tag: 'warning' },
  dark: { label: '暗线', tag: 'default' },
}

export function roleTag(role: string | null | undefined): { label: string; tag: string } {
  const key = storylineRole(role)
  return ROLES[key] ?? { label: key || '未知', tag: 'default' }
}

const STATUSES: Record<string, { label: string; tag: string }> = {
  active: { label: '进行中', tag: 'success' },
  completed: { label: '已完成', tag: 'info' },
  abandoned: { label: '已废弃', tag: 'default' },
}

export function statusTag(status: string | null | undefined): { label: string; tag: string } {
  return STATUSES[status ?? ''] ?? { label: status || '未知', tag: 'default' }
}

export interface StorylineLike {
  id: string
  name?: string | null
  role?: string | null
  storyline_type?: string | null
  parent_id?: string | null
}

export function isMainStoryline(line: StorylineLike): boolean {
  return storylineRole(line.role) === 'main' || storylineType(line.storyline_type) === 'main_plot'
}

/** The name, else "故事线 {first 8 characters of the id}". */
export function storylineName(line: StorylineLike, prefix = '故事线'): string {
  return line.name?.trim() || `${prefix} ${Array.from(line.id).slice(0, 8).join('')}`
}

export const PHASES = [
  { key: 'opening', label: '开局' },
  { key: 'development', label: '发展' },
  { key: 'convergence', label: '收敛' },
  { key: 'finale', label: '终局' },
] as const

const OLDER_PHASES: Record<string, string> = {
  setup: 'opening',
  rising_action: 'development',
  crisis: 'development',
  climax: 'convergence',
  resolution: 'finale',
}

export function phaseKey(phase: string | null | undefined): string {
  const key = (phase ?? '').trim()
  return OLDER_PHASES[key] ?? key
}

/** The phase track: the current phase active, the phases before it past. */
export function phaseTrack(
  phase: string | null | undefined,
): Array<{ key: string; label: string; state: 'past' | 'active' | 'future' }> {
  const current = PHASES.findIndex((entry) => entry.key === phaseKey(phase))
  return PHASES.map((entry, index) => ({
    key: entry.key,
    label: entry.label,
    state: current < 0 ? 'future' : index < current ? 'past' : index === current ? 'active' : 'future',
  }))
}

export const MERGE_TYPES: Record<string, string> = {
  absorb: '吸收（支线完结并入主线）',
  intersect: '交叉（两线继续并行）',
  reveal: '揭露（暗线首次显现）',
}

export interface ConfluenceLike {
  id: string
  source_storyline_id: string
  target_storyline_id: string
  target_chapter: number
  merge_type: string
  context_summary?: string
  resolved?: boolean
}

export function confluenceIcon(mergeType: string): string {
  return mergeType === 'reveal' ? '◎' : '▶'
}

/** The badge of a child line: its unresolved point (as source) with the lowest target chapter. */
export function confluenceBadge(
  storylineId: string,
  points: ConfluenceLike[],
): { text: string; tooltip: string } | null {
  const open = points
    .filter((point) => point.source_storyline_id === storylineId && !point.resolved)
    .sort((a, b) => a.target_chapter - b.target_chapter)
  const first = open[0]
  if (!first) return null
  const lead = first.merge_type === 'reveal' ? '揭露点' : '汇流至主线'
  return {
    text: `${confluenceIcon(first.merge_type)} 第${first.target_chapter}章`,
    tooltip: `${lead}：${first.context_summary ?? ''}`,
  }
}

/** "刚刚", "{m}分钟前", "{h}小时前", "{d}天前", else the local date; a future time shows in full. */
export function relativeTime(iso: string | null | undefined, now: Date = new Date()): string {
  if (!iso) return ''
  const at = new Date(iso)
  if (Number.isNaN(at.getTime())) return iso
  const seconds = (now.getTime() - at.getTime()) / 1000
  if (seconds < 0) return at.toLocaleString('zh-CN')
  if (seconds < 60) return '刚刚'
  if (seconds < 3600) return `${Math.floor(seconds / 60)}分钟前`
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}小时前`
  if (seconds < 7 * 86400) return `${Math.floor(seconds / 86400)}天前`
  return at.toLocaleDateString('zh-CN')
}

/** The first 10 pointers as 8-character tags, and how many more there are. */
export function pointerTags(pointers: string[] | null | undefined): { tags: string[]; more: number } {
  const all = pointers ?? []
  return { tags: all.slice(0, 10).map((id) => Array.from(id).slice(0, 8).join('')), more: Math.max(0, all.length - 10) }
}

export function snapshotKindTag(kind: string | null | undefined): { label: string; type: string } {
  return kind === 'MANUAL' ? { label: '🟣 手动快照', type: 'warning' } : { label: '🔵 自动快照', type: 'info' }
}

/** Whether chapter n lies in the highlighted range, inclusive. */
export function inRange(chapter: number, range: { start: number; end: number } | null | undefined): boolean {
  return !!range && chapter >= range.start && chapter <= range.end
}

export function manualSnapshotName(now: Date = new Date()): string {
  return `手动快照 ${now.toLocaleString('zh-CN')}`
}
