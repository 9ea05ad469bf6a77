/** The book's story bible, as far as the views read it. */
import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'
import type { BibleCharacterLike } from '../lib/characterRelations'

export interface BibleRecord {
  id?: string
  novel_id?: string
  characters?: BibleCharacterLike[]
  [field: string]: unknown
}

const biblePath = (novelId: string) => clientPath('bible', 'novels', novelId, 'bible')

export const bibleApi = {
  getBible: (novelId: string, options?: RequestOptions) => apiClient.get<BibleRecord>(biblePath(novelId), options),
}
