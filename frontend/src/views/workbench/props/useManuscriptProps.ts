/** The book's props and the chapter's mentions of them as the props panel reads and changes them; failures are thrown. */
import { bibleApi } from '../../../api/bibleApi'
import { manuscriptMentionsApi, propApi, type PropBody } from '../../../api/propApi'

export function useManuscriptProps(slug: () => string) {
  return {
    list: () => propApi.list(slug()),
    create: (body: PropBody) => propApi.create(slug(), body),
    patch: (propId: string, body: PropBody) => propApi.patch(slug(), propId, body),
    remove: (propId: string) => propApi.remove(slug(), propId),
    chapterMentions: (chapter: number) => manuscriptMentionsApi.listChapterMentions(slug(), chapter),
    reindexChapterMentions: (chapter: number) => manuscriptMentionsApi.reindexChapterMentions(slug(), chapter),
    /** The story bible, read for the characters a prop can be held by. */
    bible: () => bibleApi.getBible(slug()),
  }
}
