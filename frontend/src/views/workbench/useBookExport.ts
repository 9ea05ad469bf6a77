/** The book written out as a file in one of the export formats; failures are thrown for the caller to tell. */
import { novelApi } from '../../api/novelApi'

export function useBookExport(slug: () => string) {
  return {
    exportAs: (format: string) => novelApi.exportNovel(slug(), format),
  }
}
