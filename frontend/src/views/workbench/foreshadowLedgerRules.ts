/** The foreshadow ledger's pure rules: which open entries show under a filter, in which order, and the suggestions near a chapter. */
import { compareForeshadowImportance } from '../../lib/storyLabels'
import type { ForeshadowLedgerEntry } from '../../api/foreshadowLedgerApi'

export type LedgerFilter = 'all' | 'due' | 'char'

/** The tab badge counts at most this many; the frame shows more as "99+". */
export const LEDGER_BADGE_CAP = 99

export const pendingBadge = (count: number): number => Math.min(Math.max(0, count), LEDGER_BADGE_CAP)

export const openEntries = (entries: readonly ForeshadowLedgerEntry[]) =>
  entries.filter((entry) => entry.status === 'pending')
export const consumedEntries = (entries: readonly ForeshadowLedgerEntry[]) =>
  entries.filter((entry) => entry.status === 'consumed')

/** Due by two chapters after the current one; entries without a suggested chapter are never due. */
export function dueEntries(entries: readonly ForeshadowLedgerEntry[], currentChapter: number | null | undefined) {
  if (currentChapter == null) return [...entries]
  return entries.filter(
    (entry) => entry.suggested_resolve_chapter != null && entry.suggested_resolve_chapter <= currentChapter + 2,
  )
}

export function entriesOfCharacter(entries: readonly ForeshadowLedgerEntry[], character: string | null | undefined) {
  if (!character) return [...entries]
  return entries.filter((entry) => entry.character_id === character)
}

/** Flagged for the chapter first, then by importance, highest first; equal entries keep list order. */
export function sortOpenEntries(entries: readonly ForeshadowLedgerEntry[]) {
  return entries
    .map((entry, index) => ({ entry, index }))
    .sort((left, right) => {
      const flag = Number(right.entry.is_priority_for_chapter) - Number(left.entry.is_priority_for_chapter)
      if (flag !== 0) return flag
      const importance = compareForeshadowImportance(left.entry.importance, right.entry.importance)
      return importance !== 0 ? importance : left.index - right.index
    })
    .map(({ entry }) => entry)
}

export function shownOpenEntries(
  entries: readonly ForeshadowLedgerEntry[],
  filter: LedgerFilter,
  currentChapter: number | null | undefined,
  character: string | null | undefined,
) {
  let shown = openEntries(entries)
  if (filter === 'due' && currentChapter != null) shown = dueEntries(shown, currentChapter)
  if (filter === 'char' && character) shown = entriesOfCharacter(shown, character)
  return sortOpenEntries(shown)
}

/** The distinct non-empty characters of the open entries, in order of first appearance. */
export function characterChoices(entries: readonly ForeshadowLedgerEntry[]): string[] {
  const seen: string[] = []
  for (const entry of openEntries(entries)) {
    if (entry.character_id && !seen.includes(entry.character_id)) seen.push(entry.character_id)
  }
  return seen
}

/** Entries of the book's older foreshadow records carry no character; the server refuses to change them. */
export const isEditableEntry = (entry: ForeshadowLedgerEntry): boolean => entry.character_id.trim() !== ''

/** The chapter a pay-off dialog starts with: after the current chapter, else after the entry's own. */
export const defaultConsumeChapter = (
  entry: ForeshadowLedgerEntry,
  currentChapter: number | null | undefined,
): number => (currentChapter ?? entry.chapter) + 1

export interface ChapterSuggestion {
  entry: ForeshadowLedgerEntry
  distance: number
}

/** Open entries by distance from the chapter, ties by the planted chapter; at most `limit`. */
export function suggestionsNear(
  entries: readonly ForeshadowLedgerEntry[],
  currentChapter: number,
  limit: number,
): ChapterSuggestion[] {
  return openEntries(entries)
    .map((entry) => ({ entry, distance: Math.abs(entry.chapter - currentChapter) }))
    .sort((left, right) => left.distance - right.distance || left.entry.chapter - right.entry.chapter)
    .slice(0, limit)
}

export const distanceLabel = (distance: number): string => (distance === 0 ? '距本章 同章' : `距本章 ${distance} 章`)
