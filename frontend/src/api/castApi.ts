/** The cast graph the server derives from the book's knowledge facts, its search and its manuscript coverage. */
import { apiClient } from './http/clients'
import { clientPath, withQuery } from './http/paths'

export interface CastStoryEvent {
  id: string
  summary: string
  chapter_id: number | null
  importance: string
}

export interface CastCharacter {
  id: string
  name: string
  aliases: string[]
  role: string
  traits: string
  note: string
  story_events: CastStoryEvent[]
}

export interface CastRelationship {
  id: string
  source_id: string
  target_id: string
  label: string
  note: string
  directed: boolean
  story_events: CastStoryEvent[]
}

export interface CastGraph {
  version: number
  characters: CastCharacter[]
  relationships: CastRelationship[]
}

export interface CastSearchResult {
  characters: CastCharacter[]
  relationships: CastRelationship[]
}

/** Chapter id 0 stands for the merged draft. */
export interface CastCoverage {
  chapter_files_scanned: number
  characters: Array<{ id: string; name: string; mentioned: boolean; chapter_ids: number[] }>
  bible_not_in_cast: Array<{ name: string; role?: string; in_novel_text: boolean; chapter_ids: number[] }>
  quoted_not_in_cast: Array<{ text: string; count: number; chapter_ids: number[] }>
}

const castPath = (novelId: string, ...rest: string[]) => clientPath('novels', novelId, 'cast', ...rest)

export const castApi = {
  getCast: (novelId: string) => apiClient.get<CastGraph>(castPath(novelId)),
  searchCast: (novelId: string, q: string) => apiClient.get<CastSearchResult>(withQuery(castPath(novelId, 'search'), { q })),
  getCastCoverage: (novelId: string) => apiClient.get<CastCoverage>(castPath(novelId, 'coverage')),
}
