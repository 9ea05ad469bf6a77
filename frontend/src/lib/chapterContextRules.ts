/** Pure rules of the "当前语境" panel: the chapter's progress, the avatar colour of a name and the due ledger entries. */
import { foreshadowImportance } from './storyLabels'

/** min(100, round(words / target × 100)); 0 without a word count or a target. */
export function chapterProgressPercent(
  wordCount: number | null | undefined,
  target: number | null | undefined,
): number {
  if (!wordCount || wordCount <= 0 || !target || target <= 0) return 0
  return Math.min(100, Math.round((wordCount / target) * 100))
}

export const AVATAR_PALETTE = [
  '#2563eb',
  '#7c3aed',
  '#db2777',
  '#dc2626',
  '#d97706',
  '#059669',
  '#0891b2',
  '#65a30d',
] as const

/** The same colour for a name on every load: a 31-multiplier hash over UTF-16 units, wrapped to 32 bits. */
export function avatarColor(name: string | null | undefined): string {
  let hash = 0
  const text = name ?? ''
  for (let i = 0; i < text.length; i += 1) hash = (Math.imul(hash, 31) + text.charCodeAt(i)) | 0
  return AVATAR_PALETTE[Math.abs(hash) % AVATAR_PALETTE.length] ?? AVATAR_PALETTE[0]
}

export interface DueLedgerEntry {
  suggested_resolve_chapter: number | null
  is_priority_for_chapter: boolean
  importance: string
}

/**
 * The entries due now. Without a chapter: those with a suggested chapter, in list order, at most 5. With chapter n:
 * those suggested for n + 2 or earlier, flagged first, then by importance (highest first), at most 6.
 */
export function dueLedgerEntries<T extends DueLedgerEntry>(
  entries: readonly T[],
  chapter: number | null | undefined,
): T[] {
  if (!chapter || chapter < 1) return entries.filter((entry) => entry.suggested_resolve_chapter != null).slice(0, 5)
  return entries
    .filter((entry) => entry.suggested_resolve_chapter != null && entry.suggested_resolve_chapter <= chapter + 2)
    .map((entry, index) => ({ entry, index }))
    .sort((left, right) => {
      if (left.entry.is_priority_for_chapter !== right.entry.is_priority_for_chapter)
        return left.entry.is_priority_for_chapter ? -1 : 1
      const byImportance =
        foreshadowImportance(right.entry.importance).order - foreshadowImportance(left.entry.importance).order
      return byImportance !== 0 ? byImportance : left.index - right.index
    })
    .map(({ entry }) => entry)
    .slice(0, 6)
}

/** The rows of "世界规则" that are set, in their fixed order. */
export function worldRuleRows(
  coreRules: Record<string, unknown> | null | undefined,
): Array<{ label: string; text: string }> {
  const labels: Array<[string, string]> = [
    ['power_system', '力量体系'],
    ['physics_rules', '物理规律'],
    ['magic_tech', '魔法/科技'],
  ]
  const rows: Array<{ label: string; text: string }> = []
  for (const [key, label] of labels) {
    const value = coreRules?.[key]
    const text = typeof value === 'string' ? value.trim() : ''
    if (text) rows.push({ label, text })
  }
  return rows
}
