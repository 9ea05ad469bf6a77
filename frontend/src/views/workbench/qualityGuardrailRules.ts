import type { GuardrailCheckBody } from '../../api/guardrailApi'

/** The chapter the quality panel shows. */
export interface GuardrailChapter {
  number: number
  title: string
  word_count: number
}

export type GuardrailPanelState = 'no-chapter' | 'result' | 'checking' | 'no-snapshot'

/** What the panel shows: a chapter is needed; a result wins over the running check's placeholder. */
export function guardrailPanelState(
  chapter: GuardrailChapter | null | undefined,
  hasResult: boolean,
  checking: boolean,
): GuardrailPanelState {
  if (!chapter) return 'no-chapter'
  if (hasResult) return 'result'
  return checking ? 'checking' : 'no-snapshot'
}

/** The body of a manual check: the chapter's text with its number and title as the goal, names taken from the text. */
export function guardrailCheckBody(
  text: string,
  mode: 'advise' | 'enforce',
  chapter: GuardrailChapter,
): GuardrailCheckBody {
  return {
    text,
    mode,
    chapter_goal: `第${chapter.number}章: ${chapter.title ?? ''}`,
    character_names: [],
    era: 'ancient',
    scene_type: 'auto',
  }
}

/** A 0..1 score as a whole percentage. */
export const scorePercent = (score: number | null | undefined) => Math.round(Number(score ?? 0) * 100)

/** The display weight of a dimension row, e.g. " ×25% ". */
export const weightText = (weight: number | null | undefined) => ` ×${Math.round(Number(weight ?? 0) * 100)}% `

/** A new check needs words and no check running. */
export const checkDisabled = (checking: boolean, chapter: GuardrailChapter | null | undefined) =>
  checking || !chapter || !(Number(chapter.word_count) > 0)

/** Which chapter of which book the panel shows, as one comparable key; null without a chapter. */
export const guardrailChapterKey = (slug: string, chapter: GuardrailChapter | null | undefined) =>
  chapter ? `${slug}#${chapter.number}` : null

/**
 * Lets an answer through only while the panel still shows the chapter it was asked for:
 * after a quick switch, chapter A's late answer must not appear under chapter B.
 */
export function chapterAnswerGate(shownKey: () => string | null) {
  return {
    /** Call as a request starts; the returned check is true while that chapter is still shown. */
    ask(): () => boolean {
      const asked = shownKey()
      return () => asked !== null && shownKey() === asked
    },
  }
}
