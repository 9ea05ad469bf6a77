/** The book's knowledge as the knowledge tab reads and writes it: its facts, chapter notes, search and triples. */
import { chapterApi } from '../../../api/chapterApi'
import { knowledgeApi, type KnowledgeChapter, type KnowledgeFact, type StoryKnowledge } from '../../../api/knowledgeApi'
import { knowledgeGraphApi } from '../../../api/knowledgeGraphApi'
import { tripleRow, type TripleRow } from './tripleRows'

/** What a write of the facts keeps as it was read. */
export type KnowledgeRest = Omit<StoryKnowledge, 'facts'>

export interface TripleStats {
  total: number
  high: number
  medium: number
  low: number
}

/** Failures are thrown for the panel to tell in its own words. */
export function useStoryKnowledge(slug: () => string) {
  const read = () => knowledgeApi.getKnowledge(slug())
  return {
    read,
    /** The facts, and the rest of the knowledge for their write to keep unchanged. */
    async readFacts(): Promise<{ facts: KnowledgeFact[]; rest: KnowledgeRest }> {
      const knowledge = await read()
      return {
        facts: knowledge.facts ?? [],
        rest: {
          version: knowledge.version ?? 1,
          premise_lock: knowledge.premise_lock ?? '',
          chapters: knowledge.chapters ?? [],
        },
      }
    },
    writeFacts: async (rest: KnowledgeRest, facts: KnowledgeFact[]): Promise<void> =>
      void (await knowledgeApi.putKnowledge(slug(), { ...rest, facts })),
    /** Writes the chapter notes over the knowledge as it is now, its facts kept. */
    async writeChapters(chapters: KnowledgeChapter[]): Promise<void> {
      const knowledge = await read()
      await knowledgeApi.putKnowledge(slug(), {
        version: knowledge.version ?? 1,
        premise_lock: knowledge.premise_lock ?? '',
        facts: knowledge.facts ?? [],
        chapters,
      })
    },
    /** The chapters' titles by number. */
    async chapterTitles(): Promise<Record<number, string>> {
      const chapters = await chapterApi.listChapterHeadings(slug())
      return Object.fromEntries(chapters.map((chapter) => [chapter.number, String(chapter.title ?? '').trim()]))
    },
    generate: () => knowledgeApi.generateKnowledge(slug()),
    search: async (query: string, limit: number) =>
      (await knowledgeApi.searchKnowledge(slug(), query, limit)).hits ?? [],
    entityState: (entityId: string, chapter: number) => knowledgeApi.getEntityState(slug(), entityId, chapter),
    /** The triples from one source ('' for all), with the figures of all. */
    async readTriples(source: string): Promise<{ rows: TripleRow[]; stats: TripleStats }> {
      const [triples, statistics] = await Promise.all([
        knowledgeGraphApi.getTriples(slug(), source),
        knowledgeGraphApi.getStatistics(slug()),
      ])
      const distribution = statistics.data?.confidence_distribution
      return {
        rows: (triples.data?.triples ?? []).map(tripleRow),
        stats: {
          total: Number(statistics.data?.total_triples ?? 0),
          high: Number(distribution?.high ?? 0),
          medium: Number(distribution?.medium ?? 0),
          low: Number(distribution?.low ?? 0),
        },
      }
    },
    inferTriples: async (): Promise<void> => void (await knowledgeGraphApi.inferNovel(slug())),
    starTriple: async (id: string, starred: boolean): Promise<void> =>
      void (await knowledgeGraphApi.starTriple(slug(), id, starred)),
    confirmTriple: async (id: string): Promise<void> => void (await knowledgeGraphApi.confirmTriple(slug(), id)),
    deleteTriple: async (id: string): Promise<void> => void (await knowledgeGraphApi.deleteTriple(slug(), id)),
  }
}
