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
