/** Reads a book's bible for the panel, creating it first when the backend has none for the book. */
import { bibleApi, type BibleRecord } from '../../../api/bibleApi'
import { apiErrorStatus } from '../../../api/http/errors'
import { globalMessage } from '../../../lib/globalMessage'
import { emptyBible } from './bibleForm'

export const panelBibleId = (slug: string) => `bible-${slug}`

/** A failed creation still yields a bible (an empty one) so the panel can be filled and saved; other failures throw. */
export async function readOrCreateBible(slug: string): Promise<BibleRecord> {
  try {
    return await bibleApi.getBible(slug, { silentGlobalFeedback: true })
  } catch (error) {
    if (apiErrorStatus(error) !== 404) throw error
  }
  // The panel reports a failed creation itself, in place of an incident notification.
  try {
    await bibleApi.createBible(slug, panelBibleId(slug), { silentGlobalFeedback: true })
    return await bibleApi.getBible(slug, { silentGlobalFeedback: true })
  } catch {
    globalMessage()?.error('创建设定失败')
    return emptyBible()
  }
}
