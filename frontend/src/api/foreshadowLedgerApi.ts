import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'
import type { ForeshadowImportance } from '../lib/storyLabels'

/** One open question of the ledger; the book's older foreshadow records come in the same form with an empty `character_id`. */
export interface ForeshadowLedgerEntry {
  id: string
  chapter: number
  character_id: string
  question: string
  status: 'pending' | 'consumed'
  consumed_at_chapter: number | null
  suggested_resolve_chapter: number | null
  resolve_chapter_window: number | null
  importance: ForeshadowImportance | string
  is_priority_for_chapter: boolean
  created_at: string
}

/** A new entry; the server trims `character_id` and `question`. */
export interface ForeshadowLedgerCreateBody {
  entry_id: string
  chapter: number
  character_id: string
  question: string
  importance?: ForeshadowImportance
  suggested_resolve_chapter?: number
}

/** The fields a change sets; absent ones keep their values. */
export interface ForeshadowLedgerUpdateBody {
  chapter?: number
  character_id?: string
  question?: string
  importance?: ForeshadowImportance
  suggested_resolve_chapter?: number
  status?: 'pending' | 'consumed'
  consumed_at_chapter?: number
  is_priority_for_chapter?: boolean
}

const ledgerPath = (novelId: string, ...rest: string[]) => clientPath('novels', novelId, 'foreshadow-ledger', ...rest)

export const foreshadowLedgerApi = {
  list: (novelId: string, status?: 'pending' | 'consumed', options: RequestOptions = {}) =>
    apiClient.get<ForeshadowLedgerEntry[]>(
      ledgerPath(novelId),
      status ? { ...options, params: { ...options.params, status } } : options,
    ),
  create: (novelId: string, body: ForeshadowLedgerCreateBody) =>
    apiClient.post<ForeshadowLedgerEntry>(ledgerPath(novelId), body),
  update: (novelId: string, entryId: string, body: ForeshadowLedgerUpdateBody) =>
    apiClient.put<ForeshadowLedgerEntry>(ledgerPath(novelId, entryId), body),
  remove: (novelId: string, entryId: string) => apiClient.delete<void>(ledgerPath(novelId, entryId)),
  markConsumed: (novelId: string, entryId: string, consumedAtChapter: number) =>
    apiClient.put<ForeshadowLedgerEntry>(ledgerPath(novelId, entryId), {
      status: 'consumed',
      consumed_at_chapter: consumedAtChapter,
    }),
}
