/** The knowledge graph: inferred and authored triples, their evidence, confirmation, stars and statistics. */
import { apiClient } from './http/clients'
import { clientPath, withQuery } from './http/paths'

const TIMEOUT_MS = 60000

export interface KnowledgeTriple {
  id: string
  subject?: string
  subject_id?: string
  subject_type?: string
  predicate: string
  object?: string
  object_id?: string
  object_type?: string
  source_type?: string
  confidence?: number | null
  is_starred?: boolean
  [field: string]: unknown
}

export interface KnowledgeGraphStatistics {
  total_triples: number
  source_distribution?: Record<string, number>
  confidence_distribution: { high: number; medium: number; low: number }
  predicate_distribution?: Record<string, number>
}

interface Envelope<T> {
  success: boolean
  data: T
  message?: string
}

const graphPath = (...segments: Array<string | number>) => clientPath('knowledge-graph', ...segments)
const chapterPath = (novelId: string, number: number, last: string) =>
  graphPath('novels', novelId, 'chapters', 'by-number', number, last)
const options = { timeout: TIMEOUT_MS }

export const knowledgeGraphApi = {
  getChapterInferenceEvidence: (novelId: string, number: number) =>
    apiClient.get<Envelope<Record<string, unknown>>>(chapterPath(novelId, number, 'inference-evidence'), options),
  revokeChapterInference: (novelId: string, number: number) =>
    apiClient.delete<Envelope<{ removed_provenance_triples: number; deleted_inferred_facts: number }>>(
      chapterPath(novelId, number, 'inference'),
      options,
    ),
  revokeInferredTriple: (novelId: string, tripleId: string) =>
    apiClient.delete<{ success: boolean; message: string }>(
      graphPath('novels', novelId, 'inferred-triples', tripleId),
      options,
    ),
  inferNovel: (novelId: string) =>
    apiClient.post<Envelope<{ total_chapters: number; inferred_triples: number; updated_triples: number }>>(
      graphPath('novels', novelId, 'infer'),
      {},
      options,
    ),
  getTriples: (novelId: string, sourceType?: string | null, minConfidence = 0) =>
    apiClient.get<Envelope<{ total: number; triples: KnowledgeTriple[] }>>(
      withQuery(graphPath('novels', novelId, 'triples'), {
        source_type: sourceType || undefined,
        min_confidence: minConfidence,
      }),
      options,
    ),
  confirmTriple: (novelId: string, tripleId: string) =>
    apiClient.post<Envelope<KnowledgeTriple>>(
      withQuery(graphPath('triples', tripleId, 'confirm'), { novel_id: novelId }),
      {},
      options,
    ),
  starTriple: (novelId: string, tripleId: string, starred: boolean) =>
    apiClient.patch<{ success: boolean; triple_id: string; starred: boolean }>(
      graphPath('novels', novelId, 'triples', tripleId, 'star'),
      { starred },
      options,
    ),
  deleteTriple: (novelId: string, tripleId: string) =>
    apiClient.delete<{ success: boolean; message: string }>(
      withQuery(graphPath('triples', tripleId), { novel_id: novelId }),
      options,
    ),
  getStatistics: (novelId: string) =>
    apiClient.get<Envelope<KnowledgeGraphStatistics>>(graphPath('novels', novelId, 'statistics'), options),
}
