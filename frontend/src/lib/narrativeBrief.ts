/** The narrative brief's pure rules: phase tables, storyline marks, ledger urgency and the values the brief derives. */
import { tierInfo } from './characterArchive'

export type PhaseKey = 'opening' | 'development' | 'convergence' | 'finale'
export type TagStyle = 'info' | 'primary' | 'warning' | 'gold' | 'success' | 'default' | 'danger'

export const PHASE_ORDER: readonly PhaseKey[] = ['opening', 'development', 'convergence', 'finale']
export const PHASE_SHORT_LABELS: Record<PhaseKey, string> = {
  opening: '开局',
  development: '发展',
  convergence: '收敛',
  finale: '终局',
}

const PHASE_ALIASES: Record<string, PhaseKey> = {
  setup: 'opening',
  rising_action: 'development',
  crisis: 'development',
  climax: 'convergence',
  resolution: 'finale',
}

const PHASE_LONG_LABELS: Record<string, string> = {
  opening: '开局期',
  development: '发展期',
  convergence: '收敛期',
  finale: '终局期',
  setup: '设定阶段',
  rising_action: '冲突升级',
  crisis: '危机阶段',
  climax: '高潮阶段',
  resolution: '收束阶段',
}

const PHASE_STYLES: Record<PhaseKey, { style: TagStyle; hint: string }> = {
  opening: { style: 'info', hint: '铺陈悬念，埋设伏笔，建立世界观' },
  development: { style: 'primary', hint: '激化矛盾，引入支线，角色成长' },
  convergence: { style: 'warning', hint: '禁止开新坑，强制填坑，收敛线索' },
  finale: { style: 'gold', hint: '终极对决，切断日常，揭晓谜底' },
}

const phaseText = (phase: unknown) => (typeof phase === 'string' ? phase.trim().toLowerCase() : '')

/** The phase's key after the older keys are mapped; the key itself when it is none of them. */
export function mapPhase(phase: unknown): string {
  const key = phaseText(phase)
  return PHASE_ALIASES[key] ?? key
}

/** The long label, looked up on the key before mapping; an unknown key shows itself. */
export function phaseLongLabel(phase: unknown): string {
  const key = phaseText(phase)
  return PHASE_LONG_LABELS[key] ?? key
}

/** Colour style and hint of the mapped phase; an unknown phase has the brand colour and no hint. */
export function phaseStyle(phase: unknown): { style: TagStyle; hint: string } {
  const mapped = mapPhase(phase) as PhaseKey
  return PHASE_STYLES[mapped] ?? { style: 'primary', hint: '' }
}

export type TrackState = 'done' | 'active' | 'todo'

/** The four dots of the phase track, each done, active or still to come. */
export function phaseTrack(phase: unknown): Array<{ key: PhaseKey; label: string; state: TrackState }> {
  const current = PHASE_ORDER.indexOf(mapPhase(phase) as PhaseKey)
  return PHASE_ORDER.map((key, index) => ({
    key,
    label: PHASE_SHORT_LABELS[key],
    state: current < 0 ? 'todo' : index < current ? 'done' : index === current ? 'active' : 'todo',
  }))
}

export interface BriefStoryline {
  id?: string
  name?: string
  role?: string
  storyline_type?: string
  status?: string
  estimated_chapter_start?: number
  estimated_chapter_end?: number
  milestones?: unknown[]
  current_milestone_index?: number
}

const ROLE_ALIASES: Record<string, string> = { main_plot: 'main', sub_plot: 'sub', dark_line: 'dark' }
const STORYLINE_MARKS: Record<string, { mark: string; tag: TagStyle; bar: string }> = {
  main: { mark: '主', tag: 'success', bar: 'main' },
  sub: { mark: '支', tag: 'warning', bar: 'sub' },
  dark: { mark: '暗', tag: 'default', bar: 'dark' },
}

/** The storyline's mark: its role, else its type, else "sub"; an unknown role shows itself. */
export function storylineMark(line: BriefStoryline): { mark: string; tag: TagStyle; bar: string } {
  const raw = String(line.role || line.storyline_type || 'sub')
    .trim()
    .toLowerCase()
  const role = ROLE_ALIASES[raw] ?? raw
  return STORYLINE_MARKS[role] ?? { mark: role, tag: 'default', bar: 'default' }
}

/** Whether a storyline counts as main: its role is main, or its type is a main-plot type. */
export function isMainStoryline(line: BriefStoryline): boolean {
  const role = String(line.role ?? '')
    .trim()
    .toLowerCase()
  const type = String(line.storyline_type ?? '')
    .trim()
    .toLowerCase()
  return role === 'main' || role === 'main_plot' || ['main_plot', 'main', 'mainplot'].includes(type)
}

const ENDED = new Set(['completed', 'cancelled'])

/** The storylines active at chapter `chapter` (0: none chosen, the first five). */
export function activeStorylines(lines: readonly BriefStoryline[], chapter: number): BriefStoryline[] {
  if (!chapter) return lines.slice(0, 5)
  return lines
    .filter((line) => {
      const start = Number(line.estimated_chapter_start) || 0
      const end = Number(line.estimated_chapter_end) || 0
      return start <= chapter && (end === 0 || chapter <= end) && !ENDED.has(String(line.status ?? ''))
    })
    .slice(0, 5)
}

/** The milestone bar: width in percent and the "i/k" text ('' without milestones). */
export function milestoneProgress(line: BriefStoryline): { width: number; text: string } {
  const total = Array.isArray(line.milestones) ? line.milestones.length : 0
  if (!total) return { width: 0, text: '' }
  const done = Number(line.current_milestone_index) || 0
  return { width: Math.min(100, Math.round((done / total) * 100)), text: `${done}/${total}` }
}

export interface BriefPromise {
  question?: string
  chapter?: number
  importance?: string
  suggested_resolve_chapter?: number | null
}

export type Urgency = 'danger' | 'warning' | 'muted'

export function promiseUrgency(entry: BriefPromise, chapter: number): Urgency {
  if (entry.importance === 'critical') return 'danger'
  const suggested = entry.suggested_resolve_chapter
  if (typeof suggested === 'number' && chapter > 0) {
    const distance = suggested - chapter
    if (distance <= 3) return 'danger'
    if (distance <= 10) return 'warning'
  }
  return entry.importance === 'high' ? 'warning' : 'muted'
}

/** The pending entries by suggested chapter (missing last), the first five, and how many are left out. */
export function shownPromises<T extends BriefPromise>(entries: readonly T[]): { shown: T[]; rest: number } {
  const key = (entry: BriefPromise) =>
    typeof entry.suggested_resolve_chapter === 'number' ? entry.suggested_resolve_chapter : 9999
  const sorted = [...entries].sort((left, right) => key(left) - key(right))
  return { shown: sorted.slice(0, 5), rest: Math.max(0, sorted.length - 5) }
}

/** Chapters left before a promise is due, never below 0. */
export const chaptersLeft = (entry: BriefPromise, chapter: number) =>
  Math.max(0, (entry.suggested_resolve_chapter ?? 0) - chapter)

export interface BriefCharacter {
  name: string
  role?: string
  core_belief?: string
}

/** The cast by role tier (list order among equals), the first five, each with its badge and current state. */
export function castNow(
  characters: readonly BriefCharacter[],
  bibleCharacters: ReadonlyArray<{ name?: string; mental_state?: string }>,
): Array<BriefCharacter & { badge: string; state: string }> {
  const stateOf = new Map<string, string>()
  for (const entry of bibleCharacters)
    if (entry.name && !stateOf.has(entry.name)) stateOf.set(entry.name, String(entry.mental_state ?? '').trim())
  return characters
    .map((character, index) => ({ character, index, tier: tierInfo(character.role) }))
    .sort((left, right) => left.tier.order - right.tier.order || left.index - right.index)
    .slice(0, 5)
    .map(({ character, tier }) => {
      const state = stateOf.get(character.name) ?? ''
      return { ...character, badge: tier.badge, state: state && state.toUpperCase() !== 'NORMAL' ? state : '' }
    })
}

/** The brief's progress line: " 第 n / m 章 ", " 进度 p% " or both joined by " · "; '' when neither shows. */
export function progressLine(chapter: number, lastChapter: number, percent: number): string {
  const parts: string[] = []
  if (chapter > 0 && lastChapter > 0) parts.push(` 第 ${chapter} / ${lastChapter} 章 `)
  if (percent > 0) parts.push(` 进度 ${percent}% `)
  return parts.join(' · ')
}
