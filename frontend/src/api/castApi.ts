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

/** One member of a chapter's cast plan, as the character kernel answers it. */
export interface CastPlanMember {
  character_id: string
  name: string
  importance: 'major' | 'normal' | 'minor' | string
  is_new_suggestion: boolean
  scene_function: string
  needs_review: boolean
}

export interface CastPlanCandidate {
  name: string
  evidence?: string
  narrative_function?: string
  recommendation: string
  confidence?: number
  reason: string
}

export interface CastPlan {
  chapter_number: number
  cast: CastPlanMember[]
  new_character_hints: string[]
  new_character_candidates: CastPlanCandidate[]
  generated_context: string
  scheduling_log: string[]
}

export interface CastScheduleBody {
  chapter_number: number
  outline?: string
  mode?: string
}

const castPath = (novelId: string, ...rest: string[]) => clientPath('novels', novelId, 'cast', ...rest)

export const castApi = {
  getCast: (novelId: string) => apiClient.get<CastGraph>(castPath(novelId)),
  searchCast: (novelId: string, q: string) =>
    apiClient.get<CastSearchResult>(withQuery(castPath(novelId, 'search'), { q })),
  getCastCoverage: (novelId: string) => apiClient.get<CastCoverage>(castPath(novelId, 'coverage')),
  /** Plans and, with mode "apply", writes the chapter's cast; the body is sent as given. */
  scheduleAndPersist: (novelId: string, body: CastScheduleBody) =>
    apiClient.post<CastPlan>(castPath(novelId, 'schedule'), body),
  /** The kernel's suggestion for a chapter; nothing is written. */
  analyzeOutline: (novelId: string, chapterNumber: number, outline = '') =>
    apiClient.post<CastPlan>(castPath(novelId, 'schedule'), {
      chapter_number: chapterNumber,
      outline,
      mode: 'suggest',
    }),
}
