import { describe, expect, it } from 'vitest'
import type { BibleGenerationStatus } from '../../../api/bibleApi'
import { BIBLE_GENERATION_DONE, BIBLE_GENERATION_LOST, followBibleGeneration } from './bibleGeneration'

/** A status route that answers the given records in turn (an Error stands for a failed read). */
function statuses(...answers: Array<BibleGenerationStatus | Error>) {
  let index = 0
  const polls: number[] = []
  return {
    polls,
    watch: {
      status: async (): Promise<BibleGenerationStatus> => {
        const answer = answers[Math.min(index++, answers.length - 1)] ?? {}
        if (answer instanceof Error) throw answer
        return answer
      },
      wait: async (ms: number) => void polls.push(ms),
    },
  }
}

describe('following a background bible generation', () => {
  it('waits while it runs and then reports success', async () => {
    const route = statuses({ generating: true }, { generating: true }, { generating: false, error: null, ready: true })
    expect(await followBibleGeneration(route.watch)).toEqual({ ok: true, message: BIBLE_GENERATION_DONE })
    expect(route.polls).toHaveLength(3)
  })

  it('reports the failure the status carries, in Chinese, never as success', async () => {
    const route = statuses(
      { generating: true },
      { generating: false, error: '模型服务拒绝了 API 密钥（HTTP 401），请在「模型设置」中检查密钥' },
    )
    expect(await followBibleGeneration(route.watch)).toEqual({
      ok: false,
      message: 'Bible 生成失败：模型服务拒绝了 API 密钥，请在「模型设置」中检查密钥',
    })
  })

  it('words a raw stored failure before showing it', async () => {
    const route = statuses({ generating: false, error: "parse error at line 1, column 1; last read: '�'" })
    expect(await followBibleGeneration(route.watch)).toEqual({
      ok: false,
      message: 'Bible 生成失败：模型返回的内容无法解析',
    })
  })

  it('tolerates a missed poll but not a status that cannot be read at all', async () => {
    const once = statuses(new Error('network'), { generating: false })
    expect((await followBibleGeneration(once.watch))?.ok).toBe(true)
    const never = statuses(new Error('network'))
    expect(await followBibleGeneration(never.watch)).toEqual({ ok: false, message: BIBLE_GENERATION_LOST })
  })

  it('stops quietly when the panel goes away', async () => {
    const route = statuses({ generating: true })
    expect(await followBibleGeneration({ ...route.watch, stopped: () => true })).toBeUndefined()
  })
})
