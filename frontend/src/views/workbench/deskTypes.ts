/** A chapter as the workbench lists it: identified by its number. */
export interface ChapterRow {
  id: number
  number: number
  title: string
  word_count: number
  /** "draft", "reviewing" or "completed" (accepted by the author); "draft" when the server omits it. */
  status: string
}

export type GenerationPrefs = Record<string, unknown>
