/** A chapter as the workbench lists it: identified by its number. */
export interface ChapterRow {
  id: number
  number: number
  title: string
  word_count: number
  /** "draft", "reviewing" or "completed" (accepted by the author); "draft" when the server omits it. */
  status: string
  /** The stored chapter's own id: what a number holds changes when an earlier chapter is deleted. */
  recordId?: string
}

/** The chapter the editor opened and the version of the text its edits are based on. */
export type { ChapterBase } from '../../lib/chapterSave'

export type GenerationPrefs = Record<string, unknown>
