import { apiErrorMessage } from '../../api/http/errors'
import { createChapterDraftSnapshot, listChapterDrafts, type ChapterDraft } from '../../api/storyGeneration'
import { readChapterText, saveChapterText, type ChapterBase, type SavedChapter } from '../../lib/chapterSave'

// The kept versions of a chapter (history drafts) as the desk shows them, and the restore of one.

const SOURCE_LABELS: Record<string, string> = {
  autopilot_rewrite: '自动驾驶改写前',
  autopilot_unfinished: '自动驾驶未写完',
  pre_regen: '重新生成前',
  manual_save: '手动保存',
  pre_restore: '恢复前',
  save_conflict: '保存冲突时未写入的一版',
  kept_both: '保留两份时被替换的一版',
  unsaved_edits: '被替换前未保存的修改',
}

export const draftSourceLabel = (source: string): string => SOURCE_LABELS[source] ?? (source || '未标明来源')

/** The first line with text, cut to `limit` characters. */
export function draftPreview(content: string, limit = 40): string {
  const line =
    content
      .split(/\r?\n/)
      .map((part) => part.trim())
      .find(Boolean) ?? ''
  const characters = Array.from(line)
  return characters.length > limit ? `${characters.slice(0, limit).join('')}…` : line
}

/** The backend stores UTC without an offset; the author reads local time. */
export function draftTime(createdAt: string): string {
  const text = createdAt.trim()
  const utc = /[zZ]$|[+-]\d\d:?\d\d$/.test(text) ? text : `${text}Z`
  const at = new Date(utc)
  if (!text || Number.isNaN(at.getTime())) return text || '—'
  const two = (value: number) => String(value).padStart(2, '0')
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`
}

/** What a restore needs of the backend, for one chapter. */
export interface VersionStore {
  /** The chapter's stored text, with the chapter and version it is. */
  readChapter(): Promise<{ content: string; base: ChapterBase | null }>
  listVersions(): Promise<ChapterDraft[]>
  keepCurrent(): Promise<void>
  writeChapter(content: string, over: ChapterBase | null): Promise<SavedChapter>
}

export type RestoreOutcome =
  | { ok: true; kept: 'stored' | 'already_kept' | 'empty' | 'unchanged'; message: string; base: ChapterBase | null }
  // Refused before anything was kept or written: the number holds another chapter than the one opened, or a
  // text saved after the desk read it.
  | { ok: false; step: 'other_chapter' | 'newer_text'; message: string }
  // `error` is the failure of the write, which may be the backend's refusal of the save.
  | { ok: false; step: 'read' | 'keep' | 'write'; message: string; error?: unknown }

const reasonOf = (error: unknown) => apiErrorMessage(error, '网络或服务异常')

/**
 * Puts a kept version back as the chapter's text. The text it replaces is kept first, read fresh from the
 * backend rather than taken from the editor, so what is kept is what is overwritten; a text already among the
 * kept versions is not stored twice (the store holds only the newest ten, and duplicates would push out the
 * older versions). Nothing is written unless the current text is safe. With `opened` (the chapter the desk
 * opened and the version it read) nothing is kept or written when the number holds another chapter now, or a
 * text the author has not seen.
 */
export async function restoreVersion(
  store: VersionStore,
  version: Pick<ChapterDraft, 'content'>,
  opened: ChapterBase | null = null,
): Promise<RestoreOutcome> {
  let current: { content: string; base: ChapterBase | null }
  let kept: ChapterDraft[]
  try {
    ;[current, kept] = await Promise.all([store.readChapter(), store.listVersions()])
  } catch (error) {
    return {
      ok: false,
      step: 'read',
      message: `未能读取本章当前正文（${reasonOf(error)}），已取消恢复，本章正文未改动。请确认后端已启动后重试。`,
    }
  }
  if (opened?.id && current.base && current.base.id !== opened.id) {
    return {
      ok: false,
      step: 'other_chapter',
      message:
        '你打开的那一章已被删除或移到了别的章号，本次恢复未执行，这个章号上现有的正文没有被改动。请从左侧重新打开章节后再恢复。',
    }
  }
  if (current.content === version.content)
    return { ok: true, kept: 'unchanged', message: '本章正文已与此版本一致，无需恢复。', base: current.base }
  if (opened?.version && current.base?.version && current.base.version !== opened.version) {
    return {
      ok: false,
      step: 'newer_text',
      message:
        '本章已在别处修改：另一个窗口或程序在你打开本章之后保存了新的正文，本次恢复未执行，本章正文未改动。请重新加载查看最新正文，或保留两份（恢复此版本，最新正文另存为历史草稿「恢复前」）。',
    }
  }

  const outcome = !current.content.trim()
    ? 'empty'
    : kept.some((draft) => draft.content === current.content)
      ? 'already_kept'
      : 'stored'
  if (outcome === 'stored') {
    try {
      await store.keepCurrent()
    } catch (error) {
      // Even a refusal as "empty" is a failure here: the text just read was not, so it changed meanwhile.
      return {
        ok: false,
        step: 'keep',
        message: `未能把当前正文保存为历史草稿（${reasonOf(error)}），已取消恢复，本章正文未改动。请稍后重试。`,
      }
    }
  }

  let saved: SavedChapter
  try {
    // Over the text just read and kept: one saved in between is refused, not overwritten.
    saved = await store.writeChapter(version.content, current.base)
  } catch (error) {
    const keptNote = outcome === 'stored' ? '恢复前的正文已另存为历史草稿「恢复前」。' : ''
    return {
      ok: false,
      step: 'write',
      message: `恢复失败：未能写入本章正文（${reasonOf(error)}）。${keptNote}请点「重新加载」查看本章当前正文后重试。`,
      error,
    }
  }
  const messages = {
    stored: '已恢复此版本；恢复前的正文已保存为历史草稿「恢复前」。',
    already_kept: '已恢复此版本；恢复前的正文已在历史草稿中，未重复保存。',
    empty: '已恢复此版本；恢复前本章没有正文，无需另存。',
  }
  return { ok: true, kept: outcome, message: messages[outcome], base: saved.base }
}

// The desk's own calls: failures are told by the desk in its own words.
const quiet = { silentGlobalFeedback: true }

export function deskVersionStore(slug: string, chapterNumber: number): VersionStore {
  return {
    readChapter: () => readChapterText(slug, chapterNumber, quiet),
    listVersions: async () => {
      const answer = await listChapterDrafts(slug, chapterNumber, quiet)
      return Array.isArray(answer) ? answer : []
    },
    keepCurrent: async () => void (await createChapterDraftSnapshot(slug, chapterNumber, 'pre_restore', quiet)),
    writeChapter: (content, over) => saveChapterText(slug, chapterNumber, content, over, { request: quiet }),
  }
}
