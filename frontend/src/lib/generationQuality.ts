import type { ConsistencyEntry, ConsistencyReport } from './consistencyReport'

/**
 * The quality check of the last chapter generation as the desk shows it: the cliché list, the conflict
 * annotations and the hint a report location gives. Pure, so the card that shows them stays thin.
 */

export interface StyleWarningRow {
  title: string
  text: string
  tone: 'warning' | 'info'
}

const asRecord = (value: unknown): Record<string, unknown> | null =>
  value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null

const textOf = (value: unknown): string => (typeof value === 'string' ? value : value == null ? '' : String(value))

/** One row per cliché hit: its pattern as the title, the matched text in corner quotes, "warning" only when so rated. */
export function styleWarningRows(warnings: unknown): StyleWarningRow[] {
  if (!Array.isArray(warnings)) return []
  return warnings.map((warning) => {
    const record = asRecord(warning) ?? {}
    return {
      title: textOf(record.pattern),
      text: `「${textOf(record.text)}」`,
      tone: record.severity === 'warning' ? 'warning' : 'info',
    }
  })
}

/** Each conflict annotation as a line: a text as it is, an object by its message, summary or text, else its JSON. */
export function ghostAnnotationTexts(annotations: unknown): string[] {
  if (!Array.isArray(annotations)) return []
  return annotations.map((annotation) => {
    if (typeof annotation === 'string') return annotation
    const record = asRecord(annotation)
    for (const key of ['message', 'summary', 'text']) {
      const value = record?.[key]
      if (typeof value === 'string' && value) return value
    }
    return JSON.stringify(annotation)
  })
}

/** What a click on a report location tells the author. */
export const locationHint = (location: string): string => `问题位置约在第 ${location} 字附近`

/** The note over a result that belongs to another chapter than the one open; null for the open one. */
export function otherChapterNote(resultChapter: number, openChapter: number | null): string | null {
  return openChapter === resultChapter ? null : `为第 ${resultChapter} 章质检结果`
}

/** The report as the panel reads it: findings that are objects, suggestions that are texts; anything else dropped. */
export function consistencyReportOf(
  report: { issues?: unknown; warnings?: unknown; suggestions?: unknown } | null | undefined,
): ConsistencyReport {
  const findings = (list: unknown): ConsistencyEntry[] =>
    Array.isArray(list) ? list.filter((entry): entry is ConsistencyEntry => asRecord(entry) !== null) : []
  return {
    issues: findings(report?.issues),
    warnings: findings(report?.warnings),
    suggestions: Array.isArray(report?.suggestions)
      ? report.suggestions.filter((text): text is string => typeof text === 'string')
      : [],
  }
}
