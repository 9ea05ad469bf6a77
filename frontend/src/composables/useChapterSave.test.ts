import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import type { ChapterBase, SavedChapter } from '../lib/chapterSave'
import { useChapterSave, type ChapterSaveOptions } from './useChapterSave'

// The envelope of a failed request as the HTTP client hands it on.
const failure = (status: number, code?: string, detail = '后端的说明') => ({
  response: { status, data: { success: false, code, detail } },
})
const answer = (version: string): SavedChapter => ({
  record: { id: 'c7', version } as never,
  base: { id: 'c7', version },
})

/** A chapter editor over a fake backend; `saves` answers each save in turn (an error is thrown). */
function editor(
  options: Partial<ChapterSaveOptions> & { saves?: unknown[]; keptBoth?: (SavedChapter | null | Error)[] } = {},
) {
  const seen: string[] = []
  const sent: { content: string; over: ChapterBase | null }[] = []
  const kept: { content: string; over: ChapterBase | null }[] = []
  let confirm: { onPositiveClick: () => void; onNegativeClick: () => void } | null = null
  const saves = [...(options.saves ?? [])]
  const keptBoth = [...(options.keptBoth ?? [])]
  const backend = {
    save: vi.fn(async (_slug: string, _number: number, content: string, over: ChapterBase | null) => {
      sent.push({ content, over })
      const next = saves.shift() ?? answer(`v${sent.length + 1}`)
      if (!(next as SavedChapter).base) throw next
      return next as SavedChapter
    }),
    keepBoth: vi.fn(async (_slug: string, _number: number, content: string, over: ChapterBase | null) => {
      kept.push({ content, over })
      const next = keptBoth.length ? keptBoth.shift()! : answer('kept')
      if (next instanceof Error) throw next
      return next
    }),
  }
  const message = {
    success: (text: string) => void seen.push(`success:${text}`),
    error: (text: string) => void seen.push(`error:${text}`),
    warning: (text: string) => void seen.push(`warning:${text}`),
  }
  const dialog = {
    warning: vi.fn((shown: { title: string; onPositiveClick: () => void; onNegativeClick: () => void }) => {
      seen.push(`ask:${shown.title}`)
      confirm = shown
      return shown as never
    }),
  }
  const scope = effectScope()
  const save = scope.run(() =>
    useChapterSave({
      slug: () => 'book',
      chapter: () => 7,
      dialog: dialog as never,
      message: () => message as never,
      words: {
        saved: '已保存',
        failed: '正文仍在编辑器中。',
        gone: (n) => `第${n}章已删除`,
        moved: (n) => `第${n}章已不是那一章`,
      },
      saved: (n, content) => void seen.push(`saved:${n}:${content}`),
      gone: (n) => void seen.push(`gone:${n}`),
      reload: (n) => void seen.push(`reload:${n}`),
      backend,
      ...options,
    }),
  )!
  save.load('旧文', { id: 'c7', version: 'v1' })
  return {
    save,
    seen,
    sent,
    kept,
    backend,
    scope,
    choose: (keepBoth: boolean) => (keepBoth ? confirm!.onPositiveClick() : confirm!.onNegativeClick()),
  }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('useChapterSave', () => {
  it('saves the text over the version it was read as, and the next save over the version the save answered', async () => {
    const { save, seen, sent } = editor()
    save.edited('新文')
    expect(save.state.value).toBe('unsaved')
    const first = save.save()
    expect(save.state.value).toBe('saving')
    await first
    expect(save.state.value).toBe('saved')
    save.edited('再改')
    await save.save()
    expect(sent).toEqual([
      { content: '新文', over: { id: 'c7', version: 'v1' } },
      { content: '再改', over: { id: 'c7', version: 'v2' } },
    ])
    expect(seen).toEqual(['saved:7:新文', 'success:已保存', 'saved:7:再改', 'success:已保存'])
  })

  it('runs one write at a time, and text typed during it stays unsaved', async () => {
    const { save, sent } = editor()
    save.edited('新文')
    const first = save.save()
    save.edited('新文又改')
    expect(save.state.value).toBe('unsaved')
    void save.save()
    await first
    expect(sent.map((write) => write.content)).toEqual(['新文'])
    expect(save.state.value).toBe('unsaved')
    expect(save.savedText.value).toBe('新文')
  })

  it('autosaves once after the last change, and never a text that must not be saved', async () => {
    let ready = true
    const { save, sent } = editor({ autosaveMs: 1000, ready: () => ready })
    save.edited('一')
    await vi.advanceTimersByTimeAsync(600)
    save.edited('一二')
    await vi.advanceTimersByTimeAsync(600)
    expect(sent).toEqual([])
    await vi.advanceTimersByTimeAsync(600)
    expect(sent.map((write) => write.content)).toEqual(['一二'])
    ready = false
    save.edited('一二三')
    await vi.advanceTimersByTimeAsync(2000)
    expect(sent).toHaveLength(1)
  })

  // What each failure leaves: what the author is told, whether later saves wait for their choice (a page that
  // holds refusals), and what the next save does.
  it.each([
    [
      'a newer text, held',
      failure(409, 'CHAPTER_CHANGED'),
      true,
      ['ask:本章已在别处修改'],
      { kind: 'newer_text', words: '后端的说明' },
      ['warning:后端的说明'],
    ],
    [
      'a chapter gone, held',
      failure(409, 'CHAPTER_GONE'),
      true,
      ['error:第7章已删除', 'gone:7'],
      { kind: 'other_chapter', words: '第7章已删除' },
      ['warning:第7章已删除'],
    ],
    [
      'a chapter moved, held',
      failure(409, 'CHAPTER_MOVED', '它现在是第6章'),
      true,
      ['error:它现在是第6章', 'gone:7'],
      { kind: 'other_chapter', words: '它现在是第6章' },
      ['warning:它现在是第6章'],
    ],
    [
      'a newer text, not held',
      failure(409, 'CHAPTER_CHANGED'),
      false,
      ['ask:本章已在别处修改'],
      null,
      ['saved:7:新文', 'success:已保存'],
    ],
    [
      'an ordinary failure',
      failure(500, undefined, '磁盘已满'),
      true,
      ['error:保存失败：磁盘已满。正文仍在编辑器中。'],
      null,
      ['saved:7:新文', 'success:已保存'],
    ],
  ])('after %s', async (_, error, holdRefused, told, held, next) => {
    const { save, seen, sent } = editor({ saves: [error], holdRefused })
    save.edited('新文')
    await save.save()
    expect(seen).toEqual(told)
    expect(save.held.value).toEqual(held)
    expect(save.state.value).toBe('unsaved')
    seen.length = 0
    await save.save()
    expect(seen).toEqual(next)
    expect(sent).toHaveLength(held ? 1 : 2)
  })

  it.each([
    // The editor's text as it is now becomes the chapter's, over the text it was read as.
    ['keeps both', answer('kept'), ['success:已保存你的正文；另一版已存入「历史草稿」'], null, 'saved'],
    [
      'finds another chapter at the number',
      null,
      ['gone:7'],
      { kind: 'other_chapter', words: '第7章已不是那一章' },
      'unsaved',
    ],
    // Nothing is held after any other failure: the next save tries again.
    ['fails', new Error('断网'), ['error:保存失败：断网。正文仍在编辑器中。'], null, 'unsaved'],
  ])('after a refusal over a newer text, "保留两份" %s', async (_, keptBoth, told, held, state) => {
    const { save, seen, kept, choose } = editor({
      saves: [failure(409, 'CHAPTER_CHANGED')],
      keptBoth: [keptBoth as never],
      holdRefused: true,
    })
    save.edited('新文')
    await save.save()
    save.edited('新文又改')
    seen.length = 0
    choose(true)
    await vi.runAllTimersAsync()
    expect(kept).toEqual([{ content: '新文又改', over: { id: 'c7', version: 'v1' } }])
    expect(seen.filter((line) => !line.startsWith('saved:'))).toEqual(told)
    expect(save.held.value).toEqual(held)
    expect(save.state.value).toBe(state)
  })

  it('reloads when the author takes the newer text', async () => {
    const { save, seen, backend, choose } = editor({ saves: [failure(409, 'CHAPTER_CHANGED')] })
    save.edited('新文')
    await save.save()
    choose(false)
    expect(seen.at(-1)).toBe('reload:7')
    expect(backend.keepBoth).not.toHaveBeenCalled()
  })

  it('saves what waits before the page is left, and drops the wait when the scope ends', async () => {
    const { save, sent, scope } = editor({ autosaveMs: 1000 })
    save.edited('新文')
    await save.savePending()
    expect(sent.map((write) => write.content)).toEqual(['新文'])
    await save.savePending()
    expect(sent).toHaveLength(1)
    save.edited('再改')
    scope.stop()
    await vi.advanceTimersByTimeAsync(2000)
    expect(sent).toHaveLength(1)
  })
})
