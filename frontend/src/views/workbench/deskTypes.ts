/** A chapter as the workbench lists it: identified by its number. */
export interface ChapterRow {
  id: number
  number: number
  title: string
  word_count: number
}

export type GenerationPrefs = Record<string, unknown>
