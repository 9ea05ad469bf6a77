/** Records the backend sends for books and chapters, as far as the views read them. */

export interface ChapterRecord {
  id: string
  novel_id: string
  number: number
  title: string
  content: string
  word_count: number
  status: string
  generation_hint?: string
  /** The version of `content` (read with one chapter and answered by its save), which the editor's save sends back. */
  version?: string
}

export interface NovelRecord {
  id: string
  title: string
  author: string
  target_chapters: number
  stage: string
  premise: string
  chapters?: ChapterRecord[]
  total_word_count: number
  slug?: string
  has_bible?: boolean
  has_outline?: boolean
  autopilot_status?: string
  auto_approve_mode?: boolean
  locked_genre?: string
  locked_world_preset?: string
  locked_story_structure?: string
  locked_pacing_control?: string
  locked_writing_style?: string
  locked_special_requirements?: string
  target_words_per_chapter?: number
  generation_prefs?: Record<string, unknown> | null
}

/** A chapter as the book list shows it: no text (read a chapter through its own route). */
export interface ChapterSummary {
  id: string
  number: number
  title: string
  word_count: number
}

/** A book's record without its chapters (its total word count still the whole book's). */
export type NovelSummary = Omit<NovelRecord, 'chapters'>

/** A chapter as the workbench lists it: no text, the stored word count and whether the chapter has text. */
export interface ChapterHeading {
  id: string
  novel_id: string
  number: number
  title: string
  word_count: number
  status: string
  has_content: boolean
}

/** A book as the book list answers it: its record with chapter summaries instead of chapters. */
export interface NovelListRecord extends Omit<NovelRecord, 'chapters'> {
  chapters?: ChapterSummary[]
}

export type LengthTier = 'short' | 'standard' | 'epic'

export interface CreateNovelBody {
  novel_id: string
  title: string
  author: string
  premise: string
  genre: string
  world_preset: string
  story_structure: string
  pacing_control: string
  writing_style: string
  special_requirements: string
  length_tier?: LengthTier
  target_chapters: number
  target_words_per_chapter?: number
}

export interface NovelStatistics {
  slug: string
  title: string
  total_chapters: number
  completed_chapters: number
  /** The chapters the book is planned to have (its target, or the stored ones when more or no target). */
  planned_chapters: number
  total_words: number
  avg_chapter_words: number
  /** Of the planned chapters. */
  completion_rate: number
  last_updated: string
}

export interface GlobalStats {
  total_books: number
  total_chapters: number
  total_words: number
  total_characters: number
  books_by_stage: Record<string, number>
}

export interface MicroBeat {
  description: string
  target_words?: number
  focus?: string
  location_id?: string
  active_action?: string
  emotion_gap?: string
  forbidden_drift?: string
  [key: string]: unknown
}
