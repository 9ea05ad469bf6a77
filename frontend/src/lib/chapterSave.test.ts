import { describe, expect, it, vi } from 'vitest'
import { answerRefusedSave, chapterSaveBody, refusalWords, saveRefusal } from './chapterSave'

// The envelope of a refused save as the HTTP client hands it on.
const failure = (status: number, code?: string, detail = '…') => ({
  response: { status, data: { success: false, code, detail } },
})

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

describe('chapterSaveBody', () => {
  const beats = [{ beat_index: 0, focus: '渡河' }] as never[]
  it.each([
    [
      'names the chapter and the version it is based on',
      { id: 'c7', version: 'v1' },
      undefined,
      { content: '正文', chapter_id: 'c7', base_version: 'v1' },
    ],
    // A chapter whose version is not known is still guarded against a delete or a move.
    [
      'names only the chapter when its version is not known',
      { id: 'c7', version: '' },
      undefined,
      { content: '正文', chapter_id: 'c7' },
    ],
    ['goes by number without a base, as older pages did', null, undefined, { content: '正文' }],
    ['carries the beats it is given', null, beats, { content: '正文', micro_beats: beats }],
  ])('%s', (_, over, microBeats, body) => {
    expect(chapterSaveBody('正文', over, microBeats)).toEqual(body)
  })
})

describe('answerRefusedSave', () => {
  // What every writer of a chapter's text shows after a refusal: the backend's words, and for a newer text the
  // choice between reloading and keeping both; any other failure is left to the writer.
  it.each([
    [failure(409, 'CHAPTER_GONE'), true, ['error', 'gone']],
    [failure(409, 'CHAPTER_MOVED'), true, ['error', 'gone']],
    [failure(409, 'CHAPTER_CHANGED', '本章已在别处修改：本次保存未覆盖它。'), true, ['dialog']],
    [failure(500), false, []],
  ])('answers %j', (error, answered, shown) => {
    const seen: string[] = []
    const dialog = { warning: vi.fn((options) => (seen.push('dialog'), options)) }
    const message = { error: vi.fn(() => void seen.push('error')) }
    const choices = {
      gone: () => void seen.push('gone'),
      reload: () => void seen.push('reload'),
      keepBoth: () => void seen.push('keepBoth'),
    }
    expect(answerRefusedSave(error, { dialog: dialog as never, message: message as never }, choices)).toBe(answered)
    expect(seen).toEqual(shown)
    if (!dialog.warning.mock.calls.length) return
    const options = dialog.warning.mock.calls[0]![0]
    expect(options).toMatchObject({
      title: '本章已在别处修改',
      content: '本章已在别处修改：本次保存未覆盖它。',
      positiveText: '保留两份',
      negativeText: '重新加载',
    })
    options.onPositiveClick()
    options.onNegativeClick()
    expect(seen).toEqual(['dialog', 'keepBoth', 'reload'])
  })
})

describe('refusalWords', () => {
  // The backend's words for a deleted chapter point at the desk's tree; a page without one says its own.
  it.each([
    [failure(409, 'CHAPTER_GONE', '…从左侧重新打开章节。'), '在章节列表中重新打开', '在章节列表中重新打开'],
    [failure(409, 'CHAPTER_GONE', '…从左侧重新打开章节。'), undefined, '…从左侧重新打开章节。'],
    [failure(409, 'CHAPTER_MOVED', '它现在是第3章'), '在章节列表中重新打开', '它现在是第3章'],
  ])('says %j with %s as %s', (error, goneWords, said) => {
    expect(refusalWords(error, goneWords)).toBe(said)
    const message = { error: vi.fn() }
    const dialog = { warning: vi.fn() }
    answerRefusedSave(
      error,
      { dialog: dialog as never, message: message as never, goneWords },
      { gone: () => undefined, reload: () => undefined, keepBoth: () => undefined },
    )
    expect(message.error).toHaveBeenCalledWith(said, expect.anything())
  })
})
