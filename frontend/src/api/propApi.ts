/** The book's prop library (the lifecycle props) and the entity mentions of a chapter's prose. */
import { apiClient } from './http/clients'
import { clientPath, withQuery } from './http/paths'

export interface PropRecord {
  id: string
  novel_id: string
  name: string
  description: string
  aliases: string[]
  prop_category: string
  lifecycle_state: string
  introduced_chapter: number | null
  resolved_chapter: number | null
  holder_character_id: string | null
  attributes: Record<string, unknown>
  created_at: string
  updated_at: string
}

export interface PropBody {
  name?: string
  description?: string
  aliases?: string[]
  prop_category?: string
  holder_character_id?: string | null
  introduced_chapter?: number | null
  attributes?: Record<string, unknown>
}

export interface EntityMention {
  entity_kind: string
  entity_id: string
  display_label: string
  mention_count: number
  updated_at?: string
}

const propsPath = (novelId: string, ...rest: string[]) => clientPath('novels', novelId, 'props', ...rest)
const mentionsPath = (novelId: string, n: number, ...rest: string[]) =>
  clientPath('novels', novelId, 'chapters', n, 'entity-mentions', ...rest)

export const propApi = {
  list: (novelId: string) => apiClient.get<PropRecord[]>(propsPath(novelId)),
  create: (novelId: string, body: PropBody) => apiClient.post<PropRecord>(propsPath(novelId), body),
  patch: (novelId: string, propId: string, body: PropBody) =>
    apiClient.patch<PropRecord>(propsPath(novelId, propId), body),
  remove: (novelId: string, propId: string) => apiClient.delete<void>(propsPath(novelId, propId)),
}

export const manuscriptMentionsApi = {
  listChapterMentions: (novelId: string, n: number) =>
    apiClient.get<{ mentions: EntityMention[] }>(mentionsPath(novelId, n)),
  /** Without `content` the server indexes the stored chapter text. */
  reindexChapterMentions: (novelId: string, n: number, content?: string) =>
    apiClient.post<{ ok: boolean; mentions: EntityMention[] }>(
      withQuery(mentionsPath(novelId, n, 'reindex'), content === undefined ? undefined : { content }),
    ),
}
