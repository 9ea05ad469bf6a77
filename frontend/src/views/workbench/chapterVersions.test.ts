import { beforeEach, describe, expect, it, vi } from 'vitest'
import { answeredFailure } from '../../lib/testing/httpFailure'

const api = vi.hoisted(() => ({
  calls: [] as unknown[][],
  stored: '',
  // The chapter the number holds and the version of its text.
  id: 'c7',
  version: 'v1',
  kept: [] as Array<{ id: string; content: string; source: string }>,
  fail: '' as '' | 'get' | 'list' | 'post' | 'put',
}))

function answerOrFail(step: typeof api.fail, value: () => unknown) {
  return async () => {
    if (api.fail === step) throw answeredFailure(500, { detail: '数据库忙' }, 'Internal Server Error')
    return value()
  }
}

vi.mock('../../api/chapterApi', () => ({
  chapterApi: {
    getChapter: (...args: unknown[]) => (
      api.calls.push(['get', ...args]),
      answerOrFail('get', () => ({ id: api.id, content: api.stored, version: api.version }))()
    ),
    updateChapter: (...args: unknown[]) => (
      api.calls.push(['put', ...args]),
      answerOrFail('put', () => {
        api.stored = (args[2] as { content: string }).content
        api.version = 'v2'
        return { id: api.id, content: api.stored, version: api.version }
      })()
    ),
  },
}))
vi.mock('../../api/storyGeneration', () => ({
  listChapterDrafts: (...args: unknown[]) => (
    api.calls.push(['list', ...args]),
    answerOrFail('list', () => api.kept)()
  ),
  createChapterDraftSnapshot: (...args: unknown[]) => (
    api.calls.push(['post', ...args]),
    answerOrFail('post', () => api.kept.unshift({ id: 'new', content: api.stored, source: String(args[2]) }))()
  ),
}))

const { deskVersionStore, draftPreview, draftSourceLabel, draftTime, restoreVersion } =
  await import('./chapterVersions')

describe('kept version labels', () => {
  it.each([
    ['autopilot_rewrite', '自动驾驶改写前'],
    ['autopilot_unfinished', '自动驾驶未写完'],
    ['pre_regen', '重新生成前'],
    ['manual_save', '手动保存'],
    ['pre_restore', '恢复前'],
    ['imported', 'imported'],
  ])('name the source %s', (source, label) => expect(draftSourceLabel(source)).toBe(label))

  it('preview the first line with text, cut to its limit', () => {
    expect(draftPreview('\n  \n　夜雨落在河灯上。\n第二行')).toBe('夜雨落在河灯上。')
    expect(draftPreview('一二三四五六', 4)).toBe('一二三四…')
    expect(draftPreview('   ')).toBe('')
  })

  describe('times', () => {
    // The tests run in Asia/Shanghai (vite.config.ts).
    it('read a stored time as UTC and show it in local time; an unreadable one as it is', () => {
      expect(draftTime('2026-12-17T05:04:03.123456')).toBe('2026-12-17 13:04:03')
      expect(draftTime('2026-12-17T05:04:03+00:00')).toBe('2026-12-17 13:04:03')
      expect(draftTime('昨天')).toBe('昨天')
      expect(draftTime('')).toBe('—')
    })
  })
})

describe('restoring a kept version', () => {
  const version = { content: '第二稿：灯影摇晃。' }
  const steps = () => api.calls.map((call) => call[0])
  beforeEach(() => {
    api.calls = []
    api.stored = '作者手写的正文。'
    api.kept = [{ id: 'a', content: version.content, source: 'autopilot_rewrite' }]
    api.fail = ''
    api.id = 'c7'
    api.version = 'v1'
  })

  it('keeps the current text as "pre_restore" before writing the version through the chapter save', async () => {
    const outcome = await restoreVersion(deskVersionStore('book-1', 7), version, { id: 'c7', version: 'v1' })
    expect(outcome).toMatchObject({ ok: true, kept: 'stored', base: { id: 'c7', version: 'v2' } })
    expect(steps()).toEqual(['get', 'list', 'post', 'put'])
    expect(api.calls[2]).toEqual(['post', 'book-1', 7, 'pre_restore', { silentGlobalFeedback: true }])
    // The write names the chapter and the text just kept: one saved in between is refused, not overwritten.
    expect(api.calls[3]).toEqual([
      'put',
      'book-1',
      7,
      { content: version.content, chapter_id: 'c7', base_version: 'v1' },
      { silentGlobalFeedback: true },
    ])
    expect(api.kept.map((draft) => draft.content)).toContain('作者手写的正文。')
    expect(api.stored).toBe(version.content)
  })

  it.each([
    ['an empty chapter keeps nothing', '  \n', 'empty', ['get', 'list', 'put']],
    ['a text already kept is not stored twice', '更早的版本。', 'already_kept', ['get', 'list', 'put']],
    ['the same text is not written again', version.content, 'unchanged', ['get', 'list']],
  ])('%s', async (_, current, kept, expected) => {
    api.stored = current
    api.kept.push({ id: 'b', content: '更早的版本。', source: 'pre_regen' })
    const outcome = await restoreVersion(deskVersionStore('book-1', 7), version)
    expect(outcome).toMatchObject({ ok: true, kept })
    expect(steps()).toEqual(expected)
  })

  it.each([
    [
      'the number holds another chapter since the desk opened it',
      'c8',
      'v1',
      'other_chapter',
      /已被删除或移到了别的章号.*未执行.*没有被改动.*重新打开/,
    ],
    [
      'the chapter holds a text saved elsewhere since',
      'c7',
      'v0',
      'newer_text',
      /本章已在别处修改.*未执行.*未改动.*重新加载.*保留两份/,
    ],
  ] as const)('nothing is kept or written when %s', async (_, id, version_, step, text) => {
    api.id = id
    api.version = version_
    const outcome = await restoreVersion(deskVersionStore('book-1', 7), version, { id: 'c7', version: 'v1' })
    expect(outcome).toMatchObject({ ok: false, step })
    expect(outcome.message).toMatch(text)
    expect(steps()).toEqual(['get', 'list'])
    expect(api.stored).toBe('作者手写的正文。')
  })

  it.each([
    ['get', 'read', ['get', 'list'], /未能读取本章当前正文（数据库忙）.*未改动.*重试/],
    ['list', 'read', ['get', 'list'], /未能读取.*未改动/],
    ['post', 'keep', ['get', 'list', 'post'], /未能把当前正文保存为历史草稿（数据库忙）.*已取消恢复.*未改动.*重试/],
    ['put', 'write', ['get', 'list', 'post', 'put'], /恢复失败.*数据库忙.*另存为历史草稿.*重新加载/],
  ] as const)(
    'a failing %s stops there and says in Chinese what happened and what to do',
    async (fail, step, expected, text) => {
      api.fail = fail
      const outcome = await restoreVersion(deskVersionStore('book-1', 7), version)
      expect(outcome).toMatchObject({ ok: false, step })
      expect(outcome.message).toMatch(text)
      expect(steps()).toEqual(expected)
      expect(api.stored).toBe('作者手写的正文。')
    },
  )
})
