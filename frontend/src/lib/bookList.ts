/** The library's book rows, its search and its folding of long lists. */
import type { NovelListRecord } from '../api/types'
import { stageLabel } from './novelStages'
import { parseGenreWorldFromPremise } from './premise'

export interface BookListItem {
  slug: string
  title: string
  stage: string
  stage_label: string
  genre: string
  chapter_count: number
  word_count: number
}

export const FOLDED_BOOK_COUNT = 6

export function toBookListItem(novel: NovelListRecord): BookListItem {
  const locked = (novel.locked_genre ?? '').trim()
  return {
    slug: novel.id,
    title: novel.title,
    stage: novel.stage,
    stage_label: stageLabel(novel.stage),
    genre: locked || parseGenreWorldFromPremise(novel.premise).genre,
    chapter_count: Array.isArray(novel.chapters) ? novel.chapters.length : 0,
    word_count: novel.total_word_count ?? 0,
  }
}

/** A blank search matches all; otherwise the text as typed, lower-cased, inside the title or the genre. */
export function matchesSearch(book: BookListItem, search: string): boolean {
  if (!search.trim()) return true
  const query = search.toLowerCase()
  return book.title.toLowerCase().includes(query) || book.genre.toLowerCase().includes(query)
}

export function foldBooks(books: readonly BookListItem[], search: string): { shown: BookListItem[]; folded: number } {
  const matching = books.filter((book) => matchesSearch(book, search))
  if (search.trim()) return { shown: matching, folded: 0 }
  return { shown: matching.slice(0, FOLDED_BOOK_COUNT), folded: Math.max(0, matching.length - FOLDED_BOOK_COUNT) }
}
