import type { DialogApi, MessageApi } from 'naive-ui'
import { chapterApi } from '../api/chapterApi'
import { apiErrorCode, apiErrorMessage, apiErrorStatus } from '../api/http/errors'
import type { RequestOptions } from '../api/http/httpClient'
import { createChapterDraftSnapshot, keepTextAsChapterDraft } from '../api/storyGeneration'
import type { ChapterRecord, MicroBeat } from '../api/types'

// Every write of a chapter's text from the UI goes through here: the editor, the chapter page, the generation
// dialog and the restore of a history draft. A write by number alone lands on whatever chapter holds the number
// now (another one after a delete) and over whatever text it holds (a newer one saved elsewhere); naming the
// chapter and the version the text is based on lets the backend refuse both.

/** The chapter a text was written for and the version of its stored text that the writer last saw. */
export interface ChapterBase {
  id: string
  version: string
}

/** The base a chapter record names; null for a record without an id (an older backend). */
export function baseOf(record: Pick<ChapterRecord, 'id' | 'version'> | null | undefined): ChapterBase | null {
  return record?.id ? { id: record.id, version: record.version ?? '' } : null
}

/** The body of a save over `over`: without a base a save goes by number, as older pages did. */
export function chapterSaveBody(content: string, over: ChapterBase | null, microBeats?: MicroBeat[]) {
  const body: { content: string; micro_beats?: MicroBeat[]; chapter_id?: string; base_version?: string } = { content }
  if (microBeats?.length) body.micro_beats = microBeats
  if (over?.id) body.chapter_id = over.id
  if (over?.id && over.version) body.base_version = over.version
  return body
}

/** Chapter `number`'s stored text, with the chapter and the version it is. */
export async function readChapterText(
  slug: string,
  number: number,
  request?: RequestOptions,
): Promise<{ content: string; base: ChapterBase | null }> {
  const record = await chapterApi.getChapter(slug, number, request)
  return { content: record.content ?? '', base: baseOf(record) }
}

/** Keeps `content` as a history draft of chapter `number` (`source` says why), of the chapter `over` names. */
export async function keepAsHistoryDraft(
  slug: string,
  number: number,
  content: string,
  over: ChapterBase | null,
  source: string,
  request?: RequestOptions,
): Promise<void> {
  await keepTextAsChapterDraft(slug, number, content, over?.id, source, request)
}

export interface SavedChapter {
  record: ChapterRecord
  /** What the next save of this chapter names: the stored text's version as the save answered it. */
  base: ChapterBase | null
}

/** Saves `content` as chapter `number`'s text over `over`; a refusal is thrown as the backend's 409. */
export async function saveChapterText(
  slug: string,
  number: number,
  content: string,
  over: ChapterBase | null,
  options: { microBeats?: MicroBeat[]; request?: RequestOptions } = {},
): Promise<SavedChapter> {
  const record = await chapterApi.updateChapter(
    slug,
    number,
    chapterSaveBody(content, over, options.microBeats),
    options.request,
  )
  return { record, base: baseOf(record) ?? over }
}

/**
 * "保留两份" after a refusal over a newer text: the newer text is kept as a history draft, then `content` is saved
 * over it, naming it, so a third text saved meanwhile is refused again rather than overwritten. Null when the
 * number no longer holds the chapter `over` names: nothing was kept or written.
 */
export async function keepBothAndSave(
  slug: string,
  number: number,
  content: string,
  over: ChapterBase | null,
  options: { microBeats?: MicroBeat[]; request?: RequestOptions } = {},
): Promise<SavedChapter | null> {
  const newer = await chapterApi.getChapter(slug, number, options.request)
  if (over?.id && newer.id !== over.id) return null
  if (newer.content?.trim()) await createChapterDraftSnapshot(slug, number, 'kept_both', options.request)
  return saveChapterText(slug, number, content, baseOf(newer) ?? over, options)
}

export const KEPT_BOTH_MESSAGE = '已保存你的正文；另一版已存入「历史草稿」'

/**
 * Why the backend refused a save (409): the number no longer holds the chapter the writer opened
 * ('other_chapter': it was deleted or moved), or the chapter holds a text saved after the writer read it
 * ('newer_text'). Null for any other failure.
 */
export function saveRefusal(error: unknown): 'other_chapter' | 'newer_text' | null {
  if (apiErrorStatus(error) !== 409) return null
  const code = apiErrorCode(error)
  if (code === 'CHAPTER_GONE' || code === 'CHAPTER_MOVED') return 'other_chapter'
  if (code === 'CHAPTER_CHANGED') return 'newer_text'
  return null
}

/**
 * The words for a refused save: the backend's, but for a chapter deleted meanwhile the page's own `goneWords`
 * where given (the backend's send the author to the desk's chapter tree, which not every page has).
 */
export function refusalWords(error: unknown, goneWords?: string): string {
  return goneWords && apiErrorCode(error) === 'CHAPTER_GONE' ? goneWords : apiErrorMessage(error)
}

/** What a writer does after each kind of refusal. */
export interface RefusalChoices {
  /** The chapter written for was deleted or moved; the backend's words were shown. */
  gone: () => void
  /** "重新加载": the newer text is taken and this save dropped (the refused text is among the history drafts). */
  reload: () => void
  /** "保留两份": this text becomes the chapter's and the newer one a history draft. */
  keepBoth: () => void
}

/**
 * Tells the author of a refused save in the backend's words and offers what to do, as the desk does: a save
 * for a chapter no longer there is only reported; a save over a newer text asks to reload or keep both. False
 * when `error` is no refusal, for the caller to report as an ordinary failure.
 */
export function answerRefusedSave(
  error: unknown,
  ui: { dialog: Pick<DialogApi, 'warning'>; message: Pick<MessageApi, 'error'> | undefined; goneWords?: string },
  choices: RefusalChoices,
): boolean {
  const refusal = saveRefusal(error)
  if (refusal === 'other_chapter') {
    ui.message?.error(refusalWords(error, ui.goneWords), { duration: 10000 })
    choices.gone()
    return true
  }
  if (refusal === 'newer_text') {
    askAboutNewerText(ui.dialog, apiErrorMessage(error), choices)
    return true
  }
  return false
}

/** The choice after a write refused over a newer text, in `detail`'s words: reload it, or keep both. */
export function askAboutNewerText(
  dialog: Pick<DialogApi, 'warning'>,
  detail: string,
  choices: Pick<RefusalChoices, 'reload' | 'keepBoth'>,
): void {
  dialog.warning({
    title: '本章已在别处修改',
    content: detail,
    positiveText: '保留两份',
    negativeText: '重新加载',
    onPositiveClick: () => choices.keepBoth(),
    onNegativeClick: () => choices.reload(),
  })
}

/** One write of a chapter's text: the chapter by number, the text, the stored text it replaces, its beats. */
export interface ChapterWrite {
  number: number
  content: string
  over: ChapterBase | null
  microBeats?: MicroBeat[]
}

/** How a page that writes a chapter's text hears of each end of a write, and the words it adds. */
export interface ChapterWriteRules {
  slug: () => string
  dialog: Pick<DialogApi, 'warning'>
  message: () => Pick<MessageApi, 'success' | 'error'> | undefined
  words: {
    /** The note after a plain save of chapter `number`. */
    saved: (number: number) => string
    /** Closes the words of an ordinary failure: where the text that was not written waits. */
    failed: string
    /** For a chapter deleted meanwhile, where the backend's words point at a chapter tree this page lacks. */
    gone?: (number: number) => string
  }
  /** The text is the chapter's now (after "保留两份" too, the newer one then a history draft). */
  saved: (write: ChapterWrite, saved: SavedChapter) => void
  /** The write failed: refused by the backend (`refusal`, in `words`), or not (null); the author is told next. */
  failed?: (write: ChapterWrite, refusal: 'other_chapter' | 'newer_text' | null, words: string) => void
  /** The chapter is gone or moved: refused so (its words are shown), or found so by "保留两份" (nothing shown). */
  gone: (write: ChapterWrite, found: 'refused' | 'kept_both') => void
  /** The author chose the newer text over the refused one. */
  reload: (write: ChapterWrite) => void
  /** The author chose "保留两份" for `refused`; without it the refused write is kept both at once. */
  keepBothChosen?: (refused: ChapterWrite) => void
}

/** The backend calls a write needs; tests hand in their own. */
export interface ChapterWriteBackend {
  save: typeof saveChapterText
  keepBoth: typeof keepBothAndSave
}

const quietRequest: RequestOptions = { silentGlobalFeedback: true }

/**
 * The one way a page writes a chapter's text: the write names the chapter and the text it replaces; a refusal
 * is told in the backend's words and a newer text offers to reload or keep both; any other failure says where
 * the text waits. The page tells its failures itself, so the calls are quiet. Each call resolves, never throws.
 */
export function chapterWriter(
  rules: ChapterWriteRules,
  backend: ChapterWriteBackend = { save: saveChapterText, keepBoth: keepBothAndSave },
) {
  const options = (write: ChapterWrite) => ({ microBeats: write.microBeats, request: quietRequest })

  async function write(chapter: ChapterWrite): Promise<boolean> {
    try {
      const saved = await backend.save(rules.slug(), chapter.number, chapter.content, chapter.over, options(chapter))
      rules.saved(chapter, saved)
      rules.message()?.success(rules.words.saved(chapter.number))
      return true
    } catch (error) {
      failed(error, chapter)
      return false
    }
  }

  function failed(error: unknown, chapter: ChapterWrite): void {
    const goneWords = rules.words.gone?.(chapter.number)
    const refusal = saveRefusal(error)
    rules.failed?.(chapter, refusal, refusal ? refusalWords(error, goneWords) : apiErrorMessage(error))
    const answered = answerRefusedSave(
      error,
      { dialog: rules.dialog, message: rules.message(), goneWords },
      {
        gone: () => rules.gone(chapter, 'refused'),
        reload: () => rules.reload(chapter),
        keepBoth: () => (rules.keepBothChosen ? rules.keepBothChosen(chapter) : void keepBoth(chapter)),
      },
    )
    if (!answered)
      rules.message()?.error(`保存失败：${apiErrorMessage(error, '网络或服务异常')}。${rules.words.failed}`)
  }

  async function keepBoth(chapter: ChapterWrite): Promise<boolean> {
    try {
      const saved = await backend.keepBoth(
        rules.slug(),
        chapter.number,
        chapter.content,
        chapter.over,
        options(chapter),
      )
      if (!saved) {
        rules.gone(chapter, 'kept_both')
        return false
      }
      rules.saved(chapter, saved)
      rules.message()?.success(KEPT_BOTH_MESSAGE)
      return true
    } catch (error) {
      failed(error, chapter)
      return false
    }
  }

  return { write, keepBoth }
}
