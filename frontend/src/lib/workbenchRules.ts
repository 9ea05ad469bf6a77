/** Small rules of the workbench frame: chapter labels, the chapter query and the right panel's keys. */

export function usesPhaseLabels(prefs: Record<string, unknown> | null | undefined): boolean {
  if (!prefs || !('phase_display_mode' in prefs)) return true
  return prefs.phase_display_mode !== false
}

export const chapterLabel = (number: number, prefs: Record<string, unknown> | null | undefined): string =>
  usesPhaseLabels(prefs) ? `第${number}阶段` : `第${number}章`

export const chapterUnit = (prefs: Record<string, unknown> | null | undefined): string => (usesPhaseLabels(prefs) ? '阶段' : '章')

/** A `chapter` query value that names a chapter (a number of at least 1), else nothing. */
export function chapterFromQuery(value: unknown): number | undefined {
  const first = Array.isArray(value) ? value[0] : value
  if (typeof first !== 'string' || !first.trim()) return undefined
  const number = Number(first)
  return Number.isInteger(number) && number >= 1 ? number : undefined
}

export type PanelGroup = 'writing' | 'reference'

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
      .map((item) => (item && typeof item === 'object' && typeof (item as { msg?: unknown }).msg === 'string' ? (item as { msg: string }).msg : JSON.stringify(item)))
      .join('; ')
  }
  return error instanceof Error ? error.message : String(error ?? '')
}
