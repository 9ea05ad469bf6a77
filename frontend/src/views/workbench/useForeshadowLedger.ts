/** The book's foreshadowing ledger as the desk's panels read and change it; failures are thrown for them to tell. */
import {
  foreshadowLedgerApi,
  type ForeshadowLedgerCreateBody,
  type ForeshadowLedgerEntry,
  type ForeshadowLedgerUpdateBody,
} from '../../api/foreshadowLedgerApi'
import type { RequestOptions } from '../../api/http/httpClient'

export function useForeshadowLedger(slug: () => string) {
  return {
    /** Every entry; an answer that is no list reads as none. */
    async list(request?: RequestOptions): Promise<ForeshadowLedgerEntry[]> {
      const list = await foreshadowLedgerApi.list(slug(), undefined, request)
      return Array.isArray(list) ? list : []
    },
    /** The entries not yet paid off; an answer that is no list reads as none. */
    async pending(request?: RequestOptions): Promise<ForeshadowLedgerEntry[]> {
      const list = await foreshadowLedgerApi.list(slug(), 'pending', request)
      return Array.isArray(list) ? list : []
    },
    create: (body: ForeshadowLedgerCreateBody) => foreshadowLedgerApi.create(slug(), body),
    update: (entryId: string, body: ForeshadowLedgerUpdateBody) => foreshadowLedgerApi.update(slug(), entryId, body),
    markConsumed: (entryId: string, chapter: number) => foreshadowLedgerApi.markConsumed(slug(), entryId, chapter),
    remove: (entryId: string) => foreshadowLedgerApi.remove(slug(), entryId),
  }
}
