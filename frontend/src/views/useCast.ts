/** The book's cast as the cast page reads and searches it; failures are thrown for the page to tell. */
import { castApi } from '../api/castApi'
import type { RequestOptions } from '../api/http/httpClient'
import { novelApi } from '../api/novelApi'

export function useCast(slug: () => string) {
  return {
    bookSummary: (request?: RequestOptions) => novelApi.getNovelSummary(slug(), request),
    graph: () => castApi.getCast(slug()),
    coverage: () => castApi.getCastCoverage(slug()),
    search: (query: string) => castApi.searchCast(slug(), query),
  }
}
