import { describe, expect, it } from 'vitest'
import {
  droppedConnectionFailure,
  generationFailureOf,
  isModelActivity,
  quietSeconds,
  stallText,
  STALL_AFTER_SECONDS,
} from './generationWatch'

// Raw provider or parser text: a status line, JSON, an English word of a library's message.
const RAW = /HTTP|[{}]|failed|error|parse|refused|timed/i

describe('a quiet model', () => {
  it('is named after the quiet interval, with the seconds it has been quiet', () => {
    const start = 1_000_000
    expect(stallText(quietSeconds(start, start + (STALL_AFTER_SECONDS - 1) * 1000 + 999))).toBe('')
    expect(stallText(quietSeconds(start, start + 61_400))).toBe(
      '模型已有 61 秒没有发来任何内容。可以继续等待，或停止后重试。',
    )
    expect(quietSeconds(0, start)).toBe(0)
  })

  it('is not hidden by keep-alive events', () => {
    for (const type of ['heartbeat', 'waiting_model', 'ping']) expect(isModelActivity({ type })).toBe(false)
    for (const type of ['chunk', 'llm_chunk', 'phase', 'beats_generated', 'done', 'error'])
      expect(isModelActivity({ type })).toBe(true)
    expect(isModelActivity({})).toBe(false)
  })
})

describe('a failed run', () => {
  it.each([
    [
      'a refused key',
      'Failed to stream text: HTTP 401: {"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}}',
      undefined,
      /密钥/,
    ],
    [
      'a garbage answer',
      "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<ht'",
      undefined,
      /无法解析/,
    ],
    ['an unreachable model', 'Failed to connect to 127.0.0.1 port 9: Connection refused', undefined, /无法连接/],
    ['a timeout', 'Operation timed out after 120000 milliseconds', undefined, /超时/],
    ['an overloaded provider', 'HTTP 503: {"error":"overloaded"}', undefined, /模型服务返回错误/],
    ['a coded failure', 'anything', 'MODEL_KEY_REFUSED', /密钥/],
  ])('reads as Chinese for %s, says what to do and offers retry', (_case, raw, code, kind) => {
    const failure = generationFailureOf(raw, code)
    expect(failure.what).toMatch(/^生成失败：/)
    expect(failure.what).toMatch(kind)
    expect(failure.what).not.toMatch(RAW)
    expect(failure.advice).toMatch(/重试/)
    expect(failure.retry).toBe(true)
  })

  it.each([
    [
      'a rate limit naming its wait',
      '模型服务限流（HTTP 429：请求过于频繁），重试后仍被拒绝（服务要求等待 40 秒）。请稍后重试',
      'MODEL_RATE_LIMITED',
      /限流/,
      /等待约 40 秒后点「重试」/,
    ],
    [
      'a rate limit without a wait',
      'HTTP 429: {"error":{"message":"Rate limit reached"}}',
      undefined,
      /限流/,
      /等待片刻后点「重试」/,
    ],
    ['a spent quota', 'HTTP 429: {"error":{"code":"insufficient_quota"}}', undefined, /额度已用完/, /充值/],
    [
      'a coded spent quota',
      '模型服务的额度已用完（HTTP 429），等待不会恢复',
      'MODEL_QUOTA_EXHAUSTED',
      /额度已用完/,
      /充值/,
    ],
    ['a content filter', 'content_filter', 'MODEL_CONTENT_FILTERED', /内容安全策略/, /修改大纲/],
    ['a refusal', 'I cannot help', 'MODEL_ANSWER_REFUSED', /拒绝/, /修改大纲/],
  ])('tells %s and what to do about it', (_case, raw, code, what, advice) => {
    const failure = generationFailureOf(raw, code)
    expect(failure.what).toMatch(what)
    expect(failure.what).not.toMatch(RAW)
    expect(failure.advice).toMatch(advice)
  })

  it('offers to show what came back only for an answer that could not be read', () => {
    const garbage = generationFailureOf('JSON.parse: unexpected character at line 1')
    expect(garbage.unusableAnswer).toBe(true)
    expect(garbage.raw).toContain('unexpected character')
    expect(generationFailureOf('HTTP 401: {}').unusableAnswer).toBe(false)
  })

  it('keeps a Chinese message of the backend as it is', () => {
    expect(generationFailureOf('本章大纲为空，无法生成').what).toBe('生成失败：本章大纲为空，无法生成')
  })

  it('that lost its connection says how much arrived and that it is kept', () => {
    expect(droppedConnectionFailure(650).advice).toContain('已收到的 650 字保留在下方')
    expect(droppedConnectionFailure(0).advice).not.toContain('已收到')
    expect(droppedConnectionFailure(0).what).toMatch(/没有生成完/)
  })
})
