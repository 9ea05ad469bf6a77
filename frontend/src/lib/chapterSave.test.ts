import { describe, expect, it } from 'vitest'
import { saveRefusal } from './chapterSave'

// The envelope of a refused save as the HTTP client hands it on.
const failure = (status: number, code?: string) => ({ response: { status, data: { success: false, code, detail: '…' } } })

describe('saveRefusal', () => {
  it.each([
    [failure(409, 'CHAPTER_GONE'), 'other_chapter'],
    [failure(409, 'CHAPTER_MOVED'), 'other_chapter'],
    [failure(409, 'CHAPTER_CHANGED'), 'newer_text'],
    // Another conflict, or the same code under another status, is an ordinary failure.
    [failure(409, 'CONFLICT'), null],
    [failure(404, 'CHAPTER_GONE'), null],
    [new Error('network'), null],
  ])('reads %j as %s', (error, refusal) => {
    expect(saveRefusal(error)).toBe(refusal)
  })
})
