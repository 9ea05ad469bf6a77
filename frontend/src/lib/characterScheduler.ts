// Appearance scheduling as the backend's AppearanceScheduler does it: the
// characters the outline names come first in their own order; the others
// follow by importance level, then by appearance count and last appearance
// (both higher first); the first `max` are taken. Pure, so the simulator and
// its tests share it; appearanceSchedulingCases.json keeps it in step with
// the backend.

export type ImportanceLevel = 'protagonist' | 'major_supporting' | 'important_supporting' | 'minor' | 'background'

/** Sort key of a level: lower comes first (the backend's priority). */
export const levelPriority: Record<ImportanceLevel, number> = {
  protagonist: 0,
  major_supporting: 1,
  important_supporting: 2,
  minor: 3,
  background: 4,
}

export interface SchedulingCandidate {
  id: string
  name: string
  level: ImportanceLevel
  /** How often the character appeared. */
  appearanceCount: number
  /** Chapter of its last appearance; 0 when never. @default 0 */
  lastAppearanceChapter?: number
}

export interface QueueEntry<C extends SchedulingCandidate> {
  character: C
  mentioned: boolean
  /** Why it stands where it does; empty when no comparison decided it. */
  reason: string
}

export interface RankOptions<C extends SchedulingCandidate> {
  /** The reason a level decision gives the character. */
  levelReason?: (character: C) => string
  /** The reason an activity decision gives the character. */
  activityReason?: (character: C) => string
}

const mentionReason = '大纲提及'

/**
 * The whole queue: mentioned characters first (input order), then the
 * others sorted stably. Each comparison that decides an order gives both
 * characters the reason of the key that decided it.
 */
export function rankCandidates<C extends SchedulingCandidate>(
  candidates: readonly C[],
  isMentioned: (character: C) => boolean,
  options: RankOptions<C> = {},
): QueueEntry<C>[] {
  const { levelReason = (c: C) => `重要性: ${c.level}`, activityReason = (c: C) => `活动度: ${c.appearanceCount}` } =
    options
  const mentioned: QueueEntry<C>[] = []
  const others: QueueEntry<C>[] = []
  for (const character of candidates) {
    if (isMentioned(character)) mentioned.push({ character, mentioned: true, reason: mentionReason })
    else others.push({ character, mentioned: false, reason: '' })
  }

  // Negative when `a` goes first; zero when nothing decides.
  const compare = (a: QueueEntry<C>, b: QueueEntry<C>): number => {
    const byLevel = levelPriority[a.character.level] - levelPriority[b.character.level]
    if (byLevel !== 0) {
      a.reason = levelReason(a.character)
      b.reason = levelReason(b.character)
      return byLevel
    }
    const byActivity =
      b.character.appearanceCount - a.character.appearanceCount ||
      (b.character.lastAppearanceChapter ?? 0) - (a.character.lastAppearanceChapter ?? 0)
    if (byActivity !== 0) {
      a.reason = activityReason(a.character)
      b.reason = activityReason(b.character)
    }
    return byActivity
  }

  // Insertion sort: stable, and its comparisons (hence the reasons) are the
  // same in every engine.
  const sorted: QueueEntry<C>[] = []
  for (const entry of others) {
    let at = sorted.length
    while (at > 0 && compare(entry, sorted[at - 1]!) < 0) at--
    sorted.splice(at, 0, entry)
  }
  return [...mentioned, ...sorted]
}

/** The characters whose name the outline contains come first; at most `max`. */
export function scheduleAppearances<C extends SchedulingCandidate>(
  outline: string,
  candidates: readonly C[],
  max: number,
): C[] {
  if (max <= 0) return []
  return rankCandidates(candidates, (c) => outline.includes(c.name))
    .slice(0, max)
    .map((entry) => entry.character)
}
