import { apiErrorCode, apiErrorStatus } from '../api/http/errors'

/**
 * Why the backend refused an editor save (409): the number no longer holds the chapter the editor opened
 * ('other_chapter': it was deleted or moved), or the chapter holds a text saved after the editor read it
 * ('newer_text'). Null for any other failure.
 */
export function saveRefusal(error: unknown): 'other_chapter' | 'newer_text' | null {
  if (apiErrorStatus(error) !== 409) return null
  const code = apiErrorCode(error)
  if (code === 'CHAPTER_GONE' || code === 'CHAPTER_MOVED') return 'other_chapter'
  if (code === 'CHAPTER_CHANGED') return 'newer_text'
  return null
}
