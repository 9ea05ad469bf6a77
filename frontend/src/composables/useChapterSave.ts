import type { DialogApi, MessageApi } from 'naive-ui'
import { computed, onScopeDispose, ref, shallowRef } from 'vue'
import { apiErrorMessage } from '../api/http/errors'
import {
  chapterWriter,
  keepAsHistoryDraft,
  type ChapterBase,
  type ChapterWriteBackend,
  type SavedChapter,
} from '../lib/chapterSave'
import { createAutosaveTimer } from '../lib/chapterView'
import { singleFlight } from '../lib/saveShortcut'

export type SaveState = 'unsaved' | 'saving' | 'saved'

/** Why saving waits for the author: the backend refused the last save, in its words. */
export interface HeldSave {
  kind: 'other_chapter' | 'newer_text'
  words: string
}

export interface ChapterSaveOptions {
  slug: () => string
  /** The chapter the editor shows, by number; null while none is. */
  chapter: () => number | null
  dialog: Pick<DialogApi, 'warning'>
  message: () => Pick<MessageApi, 'success' | 'error' | 'warning'> | undefined
  words: {
    /** The note after a plain save. */
    saved: string
    /** Closes the words of an ordinary failure: where the text that was not written waits. */
    failed: string
    /** For a chapter deleted meanwhile, where the backend's words point at a chapter tree this page lacks. */
    gone?: (number: number) => string
    /** Held after "保留两份" found another chapter at the number (with `holdRefused`). */
    moved?: (number: number) => string
  }
  /** Saves this long after the last change; without it the editor saves when asked only. */
  autosaveMs?: number
  /**
   * After a refusal saving waits for the author's choice (shown in `held`) instead of being refused again on
   * every autosave; a save asked for meanwhile only repeats why.
   */
  holdRefused?: boolean
  /** False while the editor's text must not be saved (it could not be read): a save is skipped. */
  ready?: () => boolean
  /** The text is chapter `number`'s now. */
  saved?: (number: number, content: string, saved: SavedChapter) => void
  /** The chapter opened is gone or moved. */
  gone?: (number: number) => void
  /** The author chose the newer text over the refused one. */
  reload: (number: number) => void
  backend?: ChapterWriteBackend
}

/**
 * The save of a chapter editor: one write at a time over the text the editor was based on, an optional
 * autosave, the save state the editor shows, and the answers to a refused save. The text a save sends is the
 * editor's as the save starts; what is typed meanwhile stays unsaved and is saved next.
 */
export function useChapterSave(options: ChapterSaveOptions) {
  const text = ref('')
  const savedText = ref('')
  // The chapter opened and the version of the text it was read or last saved as: what a save names.
  const base = ref<ChapterBase | null>(null)
  const held = shallowRef<HeldSave | null>(null)
  // The text a running write sends; null while none runs.
  const sending = ref<string | null>(null)

  const dirty = computed(() => text.value !== savedText.value)
  const saving = computed(() => sending.value !== null)
  const state = computed<SaveState>(() =>
    sending.value !== null && text.value === sending.value ? 'saving' : dirty.value ? 'unsaved' : 'saved',
  )

  const writer = chapterWriter(
    {
      slug: options.slug,
      dialog: options.dialog,
      message: options.message,
      words: { saved: () => options.words.saved, failed: options.words.failed, gone: options.words.gone },
      saved: (write, answer) => {
        if (options.chapter() === write.number) {
          savedText.value = write.content
          if (answer.base) base.value = answer.base
          held.value = null
        }
        options.saved?.(write.number, write.content, answer)
      },
      failed: (_, refusal, words) => {
        if (!options.holdRefused) return
        // Any other failure holds nothing: the next save tries again.
        if (refusal) autosave?.cancel()
        held.value = refusal ? { kind: refusal, words } : null
      },
      gone: (write, found) => {
        if (found === 'kept_both' && options.holdRefused) {
          held.value = { kind: 'other_chapter', words: options.words.moved?.(write.number) ?? '' }
        }
        options.gone?.(write.number)
      },
      reload: (write) => options.reload(write.number),
      keepBothChosen: (refused) => {
        if (options.chapter() === refused.number) void keepBoth()
      },
    },
    options.backend,
  )

  async function write(run: () => Promise<unknown>, content: string): Promise<void> {
    sending.value = content
    try {
      await run()
    } finally {
      sending.value = null
    }
  }

  // "保留两份": the editor's text as it is now, over the newer text, which is kept as a history draft.
  async function keepBoth(): Promise<void> {
    const number = options.chapter()
    if (number === null || saving.value) return
    const content = text.value
    await write(() => writer.keepBoth({ number, content, over: base.value }), content)
  }

  const flight = singleFlight(async () => {
    const number = options.chapter()
    // A "保留两份" that runs is the write of this text.
    if (number === null || saving.value || options.ready?.() === false) return
    if (held.value) {
      options.message()?.warning(held.value.words, { duration: 8000 })
      return
    }
    const content = text.value
    await write(() => writer.write({ number, content, over: base.value }), content)
  })

  const autosave =
    options.autosaveMs === undefined ? null : createAutosaveTimer(() => flight.run(), { delayMs: options.autosaveMs })
  onScopeDispose(() => autosave?.cancel(), true)

  return {
    text,
    savedText,
    base,
    held,
    dirty,
    saving,
    state,
    /** The editor shows `content`, stored as `over`: nothing to save, nothing held. */
    load(content: string, over: ChapterBase | null) {
      autosave?.cancel()
      text.value = content
      savedText.value = content
      base.value = over
      held.value = null
    },
    /** The author changed the text: the autosave waits from now. */
    edited(content: string) {
      text.value = content
      autosave?.changed()
    },
    /** Saves now (a wait of the autosave is dropped); resolves when the write ended, however it ended. */
    save(): Promise<void> {
      autosave?.cancel()
      return flight.run()
    },
    /** Saves text not saved yet, or waiting for the autosave. */
    async savePending(): Promise<void> {
      if (dirty.value || autosave?.pending()) {
        autosave?.cancel()
        await flight.run()
      }
    },
    /** "保留两份" from the page (a held refusal offers it). */
    keepBoth,
    /**
     * Keeps what the editor holds beyond its saved text as a history draft of the chapter it was opened as
     * (`opened`), before another text replaces it; text typed while that is sent is kept as well. What was kept
     * last, or why it could not be kept.
     */
    async keepUnsavedEdits(
      opened: ChapterBase | null,
    ): Promise<{ ok: true; text: string } | { ok: false; reason: string }> {
      const number = options.chapter()
      let kept = ''
      while (number !== null && dirty.value && text.value !== kept && number === options.chapter()) {
        const unsaved = text.value
        if (!unsaved.trim()) return { ok: true, text: kept }
        try {
          await keepAsHistoryDraft(options.slug(), number, unsaved, opened, 'unsaved_edits', {
            silentGlobalFeedback: true,
          })
        } catch (error) {
          return { ok: false, reason: apiErrorMessage(error, '网络或服务异常') }
        }
        kept = unsaved
      }
      return { ok: true, text: kept }
    },
    cancelAutosave: () => autosave?.cancel(),
  }
}
