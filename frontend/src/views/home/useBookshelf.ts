/** The books on the shelf as the home page lists, creates and deletes them; failures are thrown for it to tell. */
import { novelApi } from '../../api/novelApi'
import type { CreateNovelBody } from '../../api/types'

export function useBookshelf() {
  return {
    list: () => novelApi.listNovels(),
    create: (body: CreateNovelBody) => novelApi.createNovel(body),
    remove: (slug: string) => novelApi.deleteNovel(slug),
  }
}
