import { describe, expect, it } from 'vitest'
import { clearGeneratedDraft, generatedDraftKey, readGeneratedDraft, writeGeneratedDraft } from './generatedDraft'

function memoryStore(refuse = false) {
  const items = new Map<string, string>()
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => {
      if (refuse) throw new DOMException('full', 'QuotaExceededError')
      items.set(key, value)
    },
    removeItem: (key: string) => void items.delete(key),
  }
}

describe('generated drafts', () => {
  it("keep a chapter's text per book until it is cleared, and blank text removes it", () => {
    const store = memoryStore()
    expect(writeGeneratedDraft(store, 'book-a', 3, '夜雨敲窗。', 1000)).toBe(true)
    expect(writeGeneratedDraft(store, 'book-b', 3, '另一本书。', 2000)).toBe(true)
    expect(readGeneratedDraft(store, 'book-a', 3)).toEqual({
      slug: 'book-a',
      chapterNumber: 3,
      text: '夜雨敲窗。',
      savedAt: 1000,
    })
    expect(readGeneratedDraft(store, 'book-b', 3)?.text).toBe('另一本书。')
    expect(readGeneratedDraft(store, 'book-a', 4)).toBeNull()
    // The chapter the text was generated for comes back with it: its save names that chapter and version.
    writeGeneratedDraft(store, 'book-a', 5, '潮声。', 3000, { id: 'book-a-c5', version: 'v1' })
    expect(readGeneratedDraft(store, 'book-a', 5)?.base).toEqual({ id: 'book-a-c5', version: 'v1' })
    clearGeneratedDraft(store, 'book-a', 5)

    writeGeneratedDraft(store, 'book-a', 3, '   ')
    expect(readGeneratedDraft(store, 'book-a', 3)).toBeNull()
    clearGeneratedDraft(store, 'book-b', 3)
    expect(store.items.size).toBe(0)
  })

  it.each([
    ['not JSON', '{oops'],
    ["another chapter's entry", JSON.stringify({ slug: 'book-a', chapterNumber: 9, text: '错位', savedAt: 1 })],
    ["another book's entry", JSON.stringify({ slug: 'book-z', chapterNumber: 3, text: '错位', savedAt: 1 })],
    ['no text', JSON.stringify({ slug: 'book-a', chapterNumber: 3, savedAt: 1 })],
  ])('read nothing from %s', (_case, stored) => {
    const store = memoryStore()
    store.items.set(generatedDraftKey('book-a', 3), stored)
    expect(readGeneratedDraft(store, 'book-a', 3)).toBeNull()
  })

  it('say so when the storage refuses the text, and ignore chapters that are not chapters', () => {
    expect(writeGeneratedDraft(memoryStore(true), 'book-a', 3, '文字')).toBe(false)
    const store = memoryStore()
    expect(writeGeneratedDraft(store, 'book-a', 0, '文字')).toBe(false)
    expect(writeGeneratedDraft(store, '', 1, '文字')).toBe(false)
    expect(store.items.size).toBe(0)
  })
})
