/** Book statistics in one shape, whatever field names or number forms the answer used. */
import type { NovelStatistics } from './types'

function numberFrom(record: Record<string, unknown>, names: readonly string[]): number {
  for (const name of names) {
    if (!(name in record)) continue
    const value = record[name]
    if (typeof value === 'number' && Number.isFinite(value)) return value
    if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value)
    return 0
  }
  return 0
}

function textFrom(record: Record<string, unknown>, names: readonly string[]): string | undefined {
  for (const name of names) if (typeof record[name] === 'string') return record[name] as string
  return undefined
}

export function normalizeNovelStatistics(response: unknown, novelId: string): NovelStatistics {
  if (!response || typeof response !== 'object' || Array.isArray(response))
    throw new Error('novel statistics: 响应不是 JSON 对象')
  const record = response as Record<string, unknown>
  const total = numberFrom(record, ['total_chapters', 'chapters_total'])
  const completed = numberFrom(record, ['completed_chapters', 'chapters_completed'])
  // The book's target once it has one: rows laid down beyond it (a long plan, drafts) are no part of it.
  const target = numberFrom(record, ['planned_chapters', 'target_chapters'])
  const planned = target > 0 ? target : total
  return {
    slug: textFrom(record, ['slug']) ?? novelId,
    title: textFrom(record, ['title']) ?? '',
    total_chapters: total,
    completed_chapters: completed,
    planned_chapters: planned,
    total_words: numberFrom(record, ['total_words']),
    avg_chapter_words: numberFrom(record, ['avg_chapter_words', 'average_chapter_length']),
    completion_rate:
      'completion_rate' in record ? numberFrom(record, ['completion_rate']) : planned > 0 ? completed / planned : 0,
    last_updated: textFrom(record, ['last_updated', 'last_activity']) ?? new Date().toISOString(),
  }
}
