/** The book and its chapters as the workbench opens them; failures are thrown for it to tell. */
import { chapterApi } from '../api/chapterApi'
import type { RequestOptions } from '../api/http/httpClient'
import { novelApi } from '../api/novelApi'

export function useWorkbenchBook(slug: () => string) {
  return {
    summary: (request?: RequestOptions) => novelApi.getNovelSummary(slug(), request),
    chapterHeadings: (request?: RequestOptions) => chapterApi.listChapterHeadings(slug(), request),
    chapter: (chapter: number, request?: RequestOptions) => chapterApi.getChapter(slug(), chapter, request),
    /** Makes the chapter when it does not exist yet: a chapter is created by opening it. */
    ensureChapter: (chapter: number, title: string) => chapterApi.ensureChapter(slug(), chapter, title),
  }
}
