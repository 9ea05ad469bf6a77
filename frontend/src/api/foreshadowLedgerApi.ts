/** The book's foreshadowing ledger: older foreshadow records first, then the ledger entries. */
import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'

export interface ForeshadowLedgerEntry {
  id: string
  chapter: number
  character_id: string
  question: string
  status: 'pending' | 'consumed' | string
  consumed_at_chapter: number | null
  importance?: string
  created_at?: string
}

const ledgerPath = (novelId: string) => clientPath('novels', novelId, 'foreshadow-ledger')

export const foreshadowLedgerApi = {
  list: (novelId: string, status?: 'pending' | 'consumed', options: RequestOptions = {}) =>
    apiClient.get<ForeshadowLedgerEntry[]>(ledgerPath(novelId), status ? { ...options, params: { status } } : options),
}
