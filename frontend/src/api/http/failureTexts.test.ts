import { describe, expect, it } from 'vitest'
import { apiErrorMessage, apiErrorRawDetail } from './errors'
import {
  fieldLabel,
  MODEL_FAILURE_TEXTS,
  MODEL_FAILURES,
  readableFailure,
  readableFailureOfBody,
  readableFailureText,
  withFieldLabels,
} from './failureTexts'
import type { RequestConfig } from './httpClient'
import { answeredFailure } from '../../lib/testing/httpFailure'

const config: RequestConfig = { method: 'POST', url: '/planning/acts/a1/chapters/generate', baseURL: '/api/v1' }
const clientError = (status: number, data: unknown) => answeredFailure(status, data, '', config)

describe('the texts of model failures', () => {
  it.each([
    [
      'a provider refusing the key',
      'HTTP 401: {"error":{"message":"Incorrect API key provided: sk-xx"}}',
      MODEL_FAILURE_TEXTS.MODEL_KEY_REFUSED,
    ],
    ['a forbidden key', 'HTTP 403: {"error":"forbidden"}', MODEL_FAILURE_TEXTS.MODEL_KEY_REFUSED],
    [
      'a parser message',
      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '�'",
      MODEL_FAILURE_TEXTS.MODEL_ANSWER_UNUSABLE,
    ],
    ['a browser JSON error', 'Unexpected token 好 in JSON at position 0', MODEL_FAILURE_TEXTS.MODEL_ANSWER_UNUSABLE],
    [
      'a Chinese lead before a parser text',
      '生成失败: parse error at line 1',
      MODEL_FAILURE_TEXTS.MODEL_ANSWER_UNUSABLE,
    ],
    ['an unreachable model', 'Could not connect to server: Connection refused', MODEL_FAILURE_TEXTS.MODEL_UNREACHABLE],
    ['a time-out', 'Operation timed out after 30000 milliseconds', MODEL_FAILURE_TEXTS.MODEL_TIMEOUT],
    [
      'a rate limit',
      'HTTP 429: {"error":{"message":"Rate limit reached","type":"requests"}}',
      MODEL_FAILURE_TEXTS.MODEL_RATE_LIMITED,
    ],
    [
      'an overload',
      'HTTP 529: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}',
      MODEL_FAILURE_TEXTS.MODEL_RATE_LIMITED,
    ],
    [
      'a spent quota',
      'HTTP 429: {"error":{"message":"You exceeded your current quota","code":"insufficient_quota"}}',
      MODEL_FAILURE_TEXTS.MODEL_QUOTA_EXHAUSTED,
    ],
  ])('%s becomes its Chinese text and keeps the raw text for the details', (_, raw, text) => {
    expect(readableFailure(raw)).toEqual({ text, raw })
  })

  it('keeps a Chinese message of the backend as it is, and a text of no known kind as it came', () => {
    expect(readableFailureText('章节规划不完整/被截断：模型给出 1 章，本幕需要 3 章，请重新生成')).toBe(
      '章节规划不完整/被截断：模型给出 1 章，本幕需要 3 章，请重新生成',
    )
    expect(readableFailureText('Novel not found: x')).toBe('Novel not found: x')
  })

  it('trusts the code of the envelope over the wording of its message', () => {
    // The Chinese sentence is kept; the provider's status code stays in the diagnostics.
    expect(readableFailureText('模型服务拒绝了 API 密钥（HTTP 401），请检查', 'MODEL_KEY_REFUSED')).toBe(
      '模型服务拒绝了 API 密钥，请检查',
    )
    expect(readableFailure('upstream said no', 'MODEL_ANSWER_UNUSABLE')).toEqual({
      text: '模型返回的内容无法解析',
      raw: 'upstream said no',
    })
    expect(
      readableFailure('章节剧本生成失败：模型服务拒绝了 API 密钥（HTTP 401），请检查密钥', 'MODEL_KEY_REFUSED'),
    ).toEqual({
      text: '章节剧本生成失败：模型服务拒绝了 API 密钥，请检查密钥',
      raw: '',
    })
  })

  it.each([
    ['MODEL_RATE_LIMITED', /限流/],
    ['MODEL_QUOTA_EXHAUSTED', /额度已用完/],
    ['MODEL_CONTENT_FILTERED', /内容安全策略中止/],
    ['MODEL_ANSWER_REFUSED', /拒绝/],
    ['MODEL_PROMPT_BLOCKED', /拦截/],
    ['MODEL_ANSWER_STOPPED', /中止/],
    ['MODEL_ANSWER_CUT_OFF', /没写完/],
    ['MODEL_ANSWER_EMPTY', /空内容/],
  ])('words a raw text under the code %s in Chinese and says what to do', (code, what) => {
    const readable = readableFailure('upstream said no', code)
    expect(readable.text).toMatch(what)
    expect(readable.raw).toBe('upstream said no')
    expect(MODEL_FAILURES[code as keyof typeof MODEL_FAILURES].advice).toMatch(/请|重试/)
  })

  it('keeps a Chinese message that quotes the vendor, and what it says was kept', () => {
    const message =
      '模型服务的额度已用完（HTTP 429），等待不会恢复。服务的原话：You exceeded your current quota。此前已解析完整的 2 个角色已保存：甲、乙（可在设定集中修改或删除）'
    expect(readableFailureText(message)).toBe(message.replace('（HTTP 429）', ''))
  })

  it('keeps the wait and the vendor words of a coded Chinese message', () => {
    const message =
      '模型服务限流（HTTP 429：请求过于频繁），重试后仍被拒绝（服务要求等待 40 秒）。请稍后重试。服务的原话：Rate limit reached'
    expect(readableFailureText(message, 'MODEL_RATE_LIMITED')).toBe(
      '模型服务限流（请求过于频繁），重试后仍被拒绝（服务要求等待 40 秒）。请稍后重试。服务的原话：Rate limit reached',
    )
  })

  it('reads the backend envelope from a stream answer body', () => {
    const body = JSON.stringify({
      success: false,
      message: 'HTTP 401: {"error":"bad key"}',
      code: 'HTTP_ERROR',
      detail: 'HTTP 401: {"error":"bad key"}',
    })
    expect(readableFailureOfBody(body).text).toBe(MODEL_FAILURE_TEXTS.MODEL_KEY_REFUSED)
    expect(readableFailureOfBody('plain words').text).toBe('plain words')
  })

  it('reaches every message the clients give', () => {
    const refused = clientError(502, {
      success: false,
      message: 'HTTP 401: {"error":"bad key"}',
      code: 'HTTP_ERROR',
      detail: 'HTTP 401: {"error":"bad key"}',
    })
    expect(apiErrorMessage(refused)).toBe(MODEL_FAILURE_TEXTS.MODEL_KEY_REFUSED)
    expect(apiErrorRawDetail(refused)).toBe('HTTP 401: {"error":"bad key"}')
    const worded = clientError(502, {
      success: false,
      message: '模型返回的内容无法解析',
      code: 'MODEL_ANSWER_UNUSABLE',
      detail: '模型返回的内容无法解析',
    })
    expect(apiErrorMessage(worded)).toBe('模型返回的内容无法解析')
    expect(apiErrorRawDetail(worded)).toBe('')
  })
})

describe('field names', () => {
  it('gives the label of a known key and the key of an unknown one', () => {
    expect(fieldLabel('magic_tech')).toBe('技术机制')
    expect(fieldLabel('handoff_to_next')).toBe('交给下一章')
    expect(fieldLabel('unknown_key')).toBe('unknown_key')
  })

  it('replaces the keys a Chinese message quotes, and leaves English texts and unknown words alone', () => {
    expect(withFieldLabels('世界观维度 core_rules 未按契约生成完整字段，缺失：magic_tech, physics_rules')).toBe(
      '世界观维度 核心法则 未按契约生成完整字段，缺失：技术机制, 底层规律',
    )
    expect(withFieldLabels('第 2 章缺少 main_event（body.chapters）')).toBe('第 2 章缺少 主事件（body.chapters）')
    expect(withFieldLabels('missing field magic_tech')).toBe('missing field magic_tech')
  })
})
