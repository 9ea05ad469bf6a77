import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath, withQuery } from './http/paths'

export interface KnowledgeChapter {
  chapter_id: number
  summary?: string
  key_events?: string
  open_threads?: string
  consistency_note?: string
  beat_sections?: string[]
  micro_beats?: Record<string, unknown>[]
  sync_status?: string
}

export interface KnowledgeFact {
  id: string
  subject: string
  predicate: string
  object: string
  chapter_id?: number | null
  note?: string
  description?: string | null
  entity_type?: string | null
  importance?: string | null
  location_type?: string | null
  attributes?: Record<string, unknown>
  [field: string]: unknown
}

export interface StoryKnowledge {
  version: number
  premise_lock: string
  chapters: KnowledgeChapter[]
  facts: KnowledgeFact[]
}

export interface KnowledgeSearchHit {
  id: string
  text: string
  meta: Record<string, unknown> | null
}

export interface KnowledgeGenerationResult {
  success?: boolean
  message?: string
  facts_count?: number
  premise_lock?: string
}

const knowledgePath = (novelId: string, ...rest: string[]) => clientPath('novels', novelId, 'knowledge', ...rest)

export const knowledgeApi = {
  getKnowledge: (novelId: string, options?: RequestOptions) =>
    apiClient.get<StoryKnowledge>(knowledgePath(novelId), options),
  updateKnowledge: (novelId: string, body: StoryKnowledge) =>
    apiClient.put<StoryKnowledge>(knowledgePath(novelId), body),
  putKnowledge: (novelId: string, body: StoryKnowledge) => apiClient.put<StoryKnowledge>(knowledgePath(novelId), body),
  searchKnowledge: (novelId: string, q: string, k = 6) =>
    apiClient.get<{ hits: KnowledgeSearchHit[] }>(withQuery(knowledgePath(novelId, 'search'), { q, k })),
  generateKnowledge: (novelId: string) =>
    apiClient.post<KnowledgeGenerationResult>(knowledgePath(novelId, 'generate'), {}, { timeout: 120000 }),
  /** An entity's narrative state as of `chapter`: the book's events before it, replayed. */
  getEntityState: (novelId: string, entityId: string, chapter: number) =>
    apiClient.get<Record<string, unknown>>(
      withQuery(clientPath('novels', novelId, 'entities', entityId, 'state'), { chapter }),
    ),
}
