/**
 * Generated prose the author has not accepted yet lives only in the generation dialog; a reload, a closed tab or
 * a crash would lose it. It is kept in local storage (which outlives the tab) per book and chapter until the
 * author saves it to the chapter or discards it, and the desk offers it back on the next visit.
 */

import type { ChapterBase } from './chapterSave'

type KeyValueStore = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>

export interface GeneratedDraft {
  slug: string
  chapterNumber: number
  text: string
  /** Milliseconds since the epoch of the last write. */
  savedAt: number
  /** The chapter and the version of its text the draft was generated to replace: what its save names. */
  base?: ChapterBase | null
}

const PREFIX = 'vellumor.generated-draft:'

export const generatedDraftKey = (slug: string, chapterNumber: number) => `${PREFIX}${slug}:${chapterNumber}`

const usable = (slug: string, chapterNumber: number) =>
  Boolean(slug) && Number.isInteger(chapterNumber) && chapterNumber >= 1

/**
 * Keeps `text` as the chapter's unaccepted draft; blank text removes it. False when the storage refused it (full
 * or disabled): the caller must then tell the author that a reload would lose the text.
 */
export function writeGeneratedDraft(
  store: KeyValueStore,
  slug: string,
  chapterNumber: number,
  text: string,
  now = Date.now(),
  base: ChapterBase | null = null,
): boolean {
  if (!usable(slug, chapterNumber)) return false
  try {
    if (!text.trim()) {
      store.removeItem(generatedDraftKey(slug, chapterNumber))
      return true
    }
    const draft: GeneratedDraft = { slug, chapterNumber, text, savedAt: now, ...(base ? { base } : {}) }
    store.setItem(generatedDraftKey(slug, chapterNumber), JSON.stringify(draft))
    return true
  } catch {
    return false
  }
}

/** The chapter's unaccepted draft, or null when there is none or what is stored is not one of this chapter's. */
export function readGeneratedDraft(store: KeyValueStore, slug: string, chapterNumber: number): GeneratedDraft | null {
  if (!usable(slug, chapterNumber)) return null
  try {
    const raw = store.getItem(generatedDraftKey(slug, chapterNumber))
    if (!raw) return null
    const value = JSON.parse(raw) as Partial<GeneratedDraft> | null
    if (!value || value.slug !== slug || value.chapterNumber !== chapterNumber) return null
    if (typeof value.text !== 'string' || !value.text.trim()) return null
    const savedAt = typeof value.savedAt === 'number' ? value.savedAt : 0
    const base =
      value.base && typeof value.base.id === 'string' && value.base.id
        ? { id: value.base.id, version: typeof value.base.version === 'string' ? value.base.version : '' }
        : null
    return { slug, chapterNumber, text: value.text, savedAt, ...(base ? { base } : {}) }
  } catch {
    return null
  }
}

/** Forgets the chapter's draft: the author accepted or discarded it. */
export function clearGeneratedDraft(store: KeyValueStore, slug: string, chapterNumber: number): void {
  if (!usable(slug, chapterNumber)) return
  try {
    store.removeItem(generatedDraftKey(slug, chapterNumber))
  } catch {
    // Nothing stored can be read back either.
  }
}
