/** What the chapter page reads and writes beside the chapter's text: the chapter list, the review and evidence. */
import { chapterApi } from '../api/chapterApi'
import { isHttpNotFound } from '../api/http/errors'
import { knowledgeGraphApi } from '../api/knowledgeGraphApi'
import { baseOf, type ChapterBase } from '../lib/chapterSave'

interface Provenance {
  id?: string
  rule_id?: string
  chapter_element_id?: string | null
  role?: string
}
export interface InferredFact {
  fact: { id: string; subject?: string; predicate?: string; object?: string; confidence?: number | null }
  provenance?: Provenance[]
}
export interface Evidence {
  story_node_id?: string | null
  facts?: InferredFact[]
  hint?: string | null
}

/** A chapter as the page opens it; each part read on its own, a part that failed is empty. */
export interface ChapterPageRead {
  /** The book's chapter numbers, ascending. */
  numbers: number[]
  /** The text could not be read (not merely missing). */
  unreadable: boolean
  content: string
  base: ChapterBase | null
  createdAt: string
  updatedAt: string
  review: { status?: string; memo?: string } | null
  structure: Record<string, unknown> | null
}

/** Failures are thrown for the page to tell in its own words. */
export function useChapterPage(slug: () => string) {
  return {
    async read(number: number): Promise<ChapterPageRead> {
      const [list, chapter, review, figures] = await Promise.allSettled([
        chapterApi.listChapterHeadings(slug()),
        chapterApi.getChapter(slug(), number),
        chapterApi.getChapterReview(slug(), number),
        chapterApi.getChapterStructure(slug(), number),
      ])
      const record = chapter.status === 'fulfilled' ? (chapter.value as unknown as Record<string, unknown>) : {}
      return {
        numbers: list.status === 'fulfilled' ? list.value.map((item) => item.number).sort((a, b) => a - b) : [],
        unreadable: chapter.status === 'rejected' && !isHttpNotFound(chapter.reason),
        content: typeof record.content === 'string' ? record.content : '',
        base: chapter.status === 'fulfilled' ? baseOf(chapter.value) : null,
        createdAt: String(record.created_at ?? ''),
        updatedAt: String(record.updated_at ?? ''),
        review: review.status === 'fulfilled' ? review.value : null,
        structure: figures.status === 'fulfilled' ? figures.value : null,
      }
    },
    evidence: async (number: number): Promise<Evidence> =>
      ((await knowledgeGraphApi.getChapterInferenceEvidence(slug(), number)).data ?? {}) as Evidence,
    /** The model's review of the chapter; stored as the author's with `save`. */
    reviewWithModel: (number: number, save: boolean) => chapterApi.reviewChapterAi(slug(), number, save),
    saveReview: async (number: number, status: string, memo: string): Promise<void> =>
      void (await chapterApi.saveChapterReview(slug(), number, status, memo)),
    /** Drops the facts inferred from the chapter; how many facts and evidence links went. */
    revokeInferences: async (number: number) => (await knowledgeGraphApi.revokeChapterInference(slug(), number)).data,
    revokeInference: async (tripleId: string): Promise<void> =>
      void (await knowledgeGraphApi.revokeInferredTriple(slug(), tripleId)),
  }
}
