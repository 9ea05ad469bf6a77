/** Small rules of the workbench frame: chapter labels, the chapter query and the right panel's keys. */

/** 阶段 labels only when the author turned them on: otherwise a chapter reads 第N章, as in the structure tree. */
export function usesPhaseLabels(prefs: Record<string, unknown> | null | undefined): boolean {
  return prefs?.phase_display_mode === true
}

export const chapterLabel = (number: number, prefs: Record<string, unknown> | null | undefined): string =>
  usesPhaseLabels(prefs) ? `第${number}阶段` : `第${number}章`

export const chapterUnit = (prefs: Record<string, unknown> | null | undefined): string =>
  usesPhaseLabels(prefs) ? '阶段' : '章'

/** A `chapter` query value that names a chapter (a number of at least 1), else nothing. */
export function chapterFromQuery(value: unknown): number | undefined {
  const first = Array.isArray(value) ? value[0] : value
  if (typeof first !== 'string' || !first.trim()) return undefined
  const number = Number(first)
  return Number.isInteger(number) && number >= 1 ? number : undefined
}

export type PanelGroup = 'writing' | 'reference'

/** The right panel's tabs, by group, in the order they show. */
export const rightPanelTabs: ReadonlyArray<{ group: PanelGroup; key: string; label: string }> = [
  { group: 'writing', key: 'narrative-brief', label: '叙事简报' },
  { group: 'writing', key: 'context', label: '当前语境' },
  { group: 'writing', key: 'foreshadow', label: '伏笔账本' },
  { group: 'writing', key: 'story-evolution', label: '故事演进' },
  { group: 'reference', key: 'bible', label: '作品设定' },
  { group: 'reference', key: 'worldbuilding', label: '世界观' },
  { group: 'reference', key: 'knowledge', label: '知识库' },
  { group: 'reference', key: 'sandbox', label: '角色档案' },
  { group: 'reference', key: 'props', label: '手稿道具' },
]

const LEGACY_KEYS: Record<string, string> = {
  storylines: 'story-evolution',
  'plot-arc': 'story-evolution',
  timeline: 'story-evolution',
  chronicles: 'story-evolution',
  checkpoint: 'story-evolution',
  'story-phase': 'story-evolution',
  'character-soul': 'sandbox',
  'voice-drift': 'sandbox',
  'foreshadow-suggestions': 'sandbox',
  'macro-refactor': 'bible',
}

export function resolvePanelKey(key: string | null | undefined): string {
  const requested = key ?? ''
  if (rightPanelTabs.some((tab) => tab.key === requested)) return requested
  return LEGACY_KEYS[requested] ?? 'narrative-brief'
}

export const panelGroupOf = (key: string): PanelGroup =>
  rightPanelTabs.find((tab) => tab.key === resolvePanelKey(key))?.group ?? 'writing'

/** The statistics bar's error line: `detail` text, the `msg` of each listed item, else the error's message. */
export function statsErrorText(error: unknown): string {
  const response = (error as { response?: { data?: unknown } } | undefined)?.response
  const data = response?.data as { detail?: unknown } | undefined
  const detail = data && typeof data === 'object' ? data.detail : undefined
  if (typeof detail === 'string') return detail
  if (Array.isArray(detail)) {
    return detail
      .map((item) =>
        item && typeof item === 'object' && typeof (item as { msg?: unknown }).msg === 'string'
          ? (item as { msg: string }).msg
          : JSON.stringify(item),
      )
      .join('; ')
  }
  return error instanceof Error ? error.message : String(error ?? '')
}

// Characters no file name may hold on the author's systems, and blanks; the program's own export names follow the
// same rule, so a book saved from the page and one saved by the program are named alike.
// eslint-disable-next-line no-control-regex -- control characters are exactly what must go
const UNSAFE_IN_FILE_NAMES = /[\u0000-\u001f<>:"/\\|?*\s]/g
const FILE_EXTENSIONS: Record<string, string> = { markdown: 'md' }

/** The file an export of the book is saved as: its title made safe for file names, then the format's extension. */
export function exportFileName(bookTitle: string | null | undefined, format: string): string {
  let stem = (bookTitle ?? '')
    .trim()
    .replace(UNSAFE_IN_FILE_NAMES, '_')
    .replace(/^[._]+|[._]+$/g, '')
  stem = [...stem].slice(0, 80).join('')
  return `${stem || 'novel'}.${FILE_EXTENSIONS[format] ?? format}`
}

/**
 * The statistics bar's chapter figures: written chapters over the planned ones (the book's target), and the rate
 * between them, so that one chapter of a book planned for 100 reads "1/100" and "1.0%", not "1/1" and "100.0%".
 */
export function completionFigures(
  stats:
    | { completed_chapters?: number; total_chapters?: number; planned_chapters?: number; completion_rate?: number }
    | undefined,
): { completed: number; planned: number; rate: number } {
  const completed = stats?.completed_chapters ?? 0
  // The target alone, once there is one: empty rows the planner lays down ahead of the writer are no part of it.
  const planned = (stats?.planned_chapters ?? 0) > 0 ? (stats?.planned_chapters ?? 0) : (stats?.total_chapters ?? 0)
  const given = stats?.planned_chapters !== undefined ? stats.completion_rate : undefined
  const rate = typeof given === 'number' && Number.isFinite(given) ? given : planned > 0 ? completed / planned : 0
  return { completed, planned, rate: Math.min(1, Math.max(0, rate)) }
}

export type ManuscriptTagType = 'success' | 'info' | 'default'

/**
 * A chapter's tag in the chapter list, the structure tree and on the desk. "已收稿" means the author accepted the
 * chapter (its review status approved, stored as "completed"); a chapter that merely holds some saved text is a
 * "草稿", so that one save of a few lines never reads as a finished chapter.
 */
export function manuscriptTag(chapter: { word_count?: number; status?: string } | undefined): {
  label: string
  type: ManuscriptTagType
} {
  // A chapter emptied after it was accepted holds nothing to have accepted.
  if ((chapter?.word_count ?? 0) <= 0) return { label: '未收稿', type: 'default' }
  if (chapter?.status === 'completed') return { label: '已收稿', type: 'success' }
  return { label: '草稿', type: 'info' }
}

/** The narrowest chapter column, in pixels, that shows a chapter's label with its tag and word count whole. */
export const CHAPTER_COLUMN_MIN_PX = 220
/** The width the chapter column opens at when a sixth of the window is less. */
export const CHAPTER_COLUMN_DEFAULT_PX = 264

/**
 * The chapter column's share of the window: the layout's fractions, but never narrower than the pixels its rows
 * need (a sixth of a 1280 px window, 211 px, cut the tags of the tree). The maximum stays the layout's.
 */
export function chapterColumnRatios(
  windowWidth: number,
  ratios: { sidebarDefault: number; sidebarMin: number; sidebarMax: number },
): { defaultSize: number; min: number; max: number } {
  const width = Number.isFinite(windowWidth) && windowWidth > 0 ? windowWidth : 1440
  const max = ratios.sidebarMax
  const min = Math.min(max, Math.max(ratios.sidebarMin, CHAPTER_COLUMN_MIN_PX / width))
  const defaultSize = Math.min(max, Math.max(ratios.sidebarDefault, CHAPTER_COLUMN_DEFAULT_PX / width, min))
  return { defaultSize, min, max }
}

/** The text of a count badge on a panel tab: nothing for none; a panel caps its count at 99, so 99 reads "99+". */
export function tabBadgeText(count: number | null | undefined): string {
  if (!count || count <= 0) return ''
  return count >= 99 ? '99+' : String(count)
}
