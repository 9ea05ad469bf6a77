/** How a chapter's consistency report is laid out: which sections exist and how each finding is tagged. */

export interface ConsistencyEntry {
  severity?: string
  type?: string
  location?: string | number | null
  description?: string
}

export interface ConsistencyReport {
  issues?: ConsistencyEntry[]
  warnings?: ConsistencyEntry[]
  suggestions?: string[]
}

export type SeverityTone = 'error' | 'warning' | 'info' | 'neutral'

const SEVERITIES: Readonly<Record<string, { label: string; tone: SeverityTone }>> = {
  critical: { label: '严重', tone: 'error' },
  important: { label: '重要', tone: 'warning' },
  minor: { label: '轻微', tone: 'info' },
}

export function severityTag(severity: unknown): { label: string; tone: SeverityTone } {
  const text = typeof severity === 'string' ? severity.trim() : ''
  return SEVERITIES[text.toLowerCase()] ?? { label: text || '—', tone: 'neutral' }
}

const ISSUE_TYPES: Readonly<Record<string, string>> = {
  character_inconsistency: '人物不一致',
  relationship_inconsistency: '关系不一致',
  event_logic_error: '事件逻辑',
  foreshadowing_error: '伏笔',
  timeline_error: '时间线',
}

/** The Chinese label of a finding's kind ("character_inconsistency" → "人物不一致"); '' for none or an unknown kind. */
export function issueTypeLabel(type: unknown): string {
  const key = typeof type === 'string' ? type.trim().toLowerCase() : ''
  return ISSUE_TYPES[key] ?? ''
}

// What the checker writes in English (other clients match on these texts), as the author reads it.
const FINDING_TEXTS: Array<[RegExp, (...parts: string[]) => string]> = [
  [
    /^Character '(.+)' not found in Bible$/,
    (name) => `故事圣经里没有角色「${name}」：请先在「作品设定」中添加该角色，或检查名字是否写错。`,
  ],
]

/** A finding's description in Chinese; a description already in Chinese (or unknown) is kept as it is. */
export function findingText(description: unknown): string {
  const text = typeof description === 'string' ? description.trim() : ''
  for (const [pattern, render] of FINDING_TEXTS) {
    const match = pattern.exec(text)
    if (match) return render(...match.slice(1))
  }
  return text
}

/** The location as the button shows it and emits it; empty when the finding names none. */
export const locationText = (location: unknown): string =>
  location === undefined || location === null ? '' : String(location).trim()

export interface ConsistencySection {
  key: 'issues' | 'warnings' | 'suggestions'
  title: string
}

/** The sections that have entries, in their fixed order; an empty list means "nothing to report". */
export function consistencySections(report: ConsistencyReport | null | undefined): ConsistencySection[] {
  if (!report) return []
  const sections: ConsistencySection[] = []
  if (report.issues?.length) sections.push({ key: 'issues', title: '问题' })
  if (report.warnings?.length) sections.push({ key: 'warnings', title: '警告' })
  if (report.suggestions?.length) sections.push({ key: 'suggestions', title: '建议' })
  return sections
}
