/** What the panels beside the open chapter read of the book, and the checks they run; failures are thrown. */
import { bibleApi } from '../../../api/bibleApi'
import { chapterApi } from '../../../api/chapterApi'
import { chapterElementApi, type ChapterElement } from '../../../api/chapterElementApi'
import { guardrailApi, type GuardrailResult } from '../../../api/guardrailApi'
import type { RequestOptions } from '../../../api/http/httpClient'
import { knowledgeApi, type KnowledgeChapter } from '../../../api/knowledgeApi'
import { planningApi } from '../../../api/planningApi'
import { writerBlockApi } from '../../../api/writerBlockApi'
import { readChapterText } from '../../../lib/chapterSave'
import { findChapterNode, findChapterNodeId } from '../chapterElementRules'

type Named = { id?: string; name?: string }

export function useChapterRail(slug: () => string) {
  return {
    /** The plan tree's node of chapter `chapter`, undefined when the plan has none. */
    planNode: async (chapter: number) => findChapterNode(await planningApi.getStructure(slug()), chapter),
    planNodeId: async (chapter: number) => findChapterNodeId(await planningApi.getStructure(slug()), chapter),
    /** The story bible's characters and places. */
    async cast(request?: RequestOptions): Promise<{ characters: Named[]; locations: Named[] }> {
      const bible = await bibleApi.getBible(slug(), request)
      return {
        characters: Array.isArray(bible?.characters) ? (bible.characters as Named[]) : [],
        locations: Array.isArray(bible?.locations) ? (bible.locations as Named[]) : [],
      }
    },
    /** The chapter's notes in the book's knowledge, null when it has none. */
    knowledgeEntry: async (chapter: number): Promise<KnowledgeChapter | null> =>
      ((await knowledgeApi.getKnowledge(slug())).chapters ?? []).find((item) => Number(item.chapter_id) === chapter) ??
      null,
    /** The elements on the stage of a plan node, of one type or all. */
    async elements(nodeId: string, type?: string): Promise<ChapterElement[]> {
      const answer = await chapterElementApi.getElements(slug(), nodeId, type, { silentGlobalFeedback: true })
      return Array.isArray(answer?.data) ? answer.data : []
    },
    structure: (chapter: number) => chapterApi.getChapterStructure(slug(), chapter),
    /** The quality check stored with the chapter's last save, if any. */
    guardrailSnapshot: async (chapter: number) =>
      (await chapterApi.getGuardrailSnapshot(slug(), chapter)) as unknown as GuardrailResult | null | undefined,
    chapterText: async (chapter: number) => (await readChapterText(slug(), chapter)).content,
    checkGuardrail: (body: Parameters<typeof guardrailApi.check>[1]) => guardrailApi.check(slug(), body),
    diagnoseTension: (body: Parameters<typeof writerBlockApi.tensionSlingshot>[1]) =>
      writerBlockApi.tensionSlingshot(slug(), body),
  }
}
