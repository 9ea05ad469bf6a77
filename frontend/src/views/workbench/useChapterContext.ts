/** The characters' psyche anchors and a chapter's instruction as the context tab reads and saves them; failures are thrown. */
import { chapterApi } from '../../api/chapterApi'
import { characterPsycheApi } from '../../api/characterPsycheApi'
import type { RequestOptions } from '../../api/http/httpClient'

export function useChapterContext(slug: () => string) {
  return {
    psyches: (request?: RequestOptions) => characterPsycheApi.list(slug(), request),
    chapter: (chapter: number, request?: RequestOptions) => chapterApi.getChapter(slug(), chapter, request),
    saveHint: (chapter: number, hint: string, request?: RequestOptions) =>
      chapterApi.updateGenerationHint(slug(), chapter, hint, request),
  }
}
