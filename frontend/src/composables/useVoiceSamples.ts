import type { MessageApi } from 'naive-ui'
import type { Ref } from 'vue'
import { apiErrorMessage } from '../api/http/errors'
import { voiceApi } from '../api/voiceApi'
import { rewrittenPassages } from '../lib/voiceSamples'

/**
 * Keeps the author's rewrites of the model's prose as voice samples. The desk says when the text it saved is the
 * model's (a generated text put into the chapter); the author's next save of that chapter is compared with it,
 * and each passage they rewrote is stored. After that save the text is the author's own, and later edits of it
 * are no samples.
 */
export function useVoiceSamples(slug: Ref<string>, message: Pick<MessageApi, 'info' | 'warning'>) {
  let model: { chapter: string; text: string } | null = null

  /** The text now stored as `chapter` (its id, or its number where it has none) was written by the model. */
  function modelWrote(chapter: string, text: string) {
    model = text.trim() ? { chapter, text } : null
  }

  /** The desk left that text (another chapter, a reload): nothing it saves next is compared with it. */
  function forget() {
    model = null
  }

  /** The author saved `text` as chapter `chapter` (number `number`): their rewrites of the model's text are kept. */
  async function authorSaved(chapter: string, number: number, text: string) {
    const wrote = model
    model = null
    if (!wrote || wrote.chapter !== chapter) return
    const pairs = rewrittenPassages(wrote.text, text)
    let kept = 0
    for (const pair of pairs) {
      try {
        await voiceApi.appendSample(slug.value, { ...pair, chapter_number: number }, { silentGlobalFeedback: true })
        kept += 1
      } catch (error) {
        message.warning(
          `正文已保存，但你改写的 ${pairs.length - kept} 段未能记为声线样本（${apiErrorMessage(error, '网络或服务异常')}），文风检测暂不计入它们。`,
          { duration: 10000 },
        )
        return
      }
    }
    if (kept) message.info(`已把你改写的 ${kept} 段记为声线样本，用于文风检测`)
  }

  return { modelWrote, forget, authorSaved }
}
