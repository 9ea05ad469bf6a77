import { describe, expect, it } from 'vitest'
import {
  chineseErrorText,
  envelopeCodeText,
  statusText,
  validationItemsText,
  validationMessageText,
} from './errorTexts'

const HAS_LATIN_WORD = /[A-Za-z]{3,}/

describe('statusText', () => {
  it.each([400, 401, 403, 404, 405, 408, 409, 413, 414, 422, 429, 431, 500, 502, 503, 504, 418, 599])(
    'says HTTP %i in Chinese',
    (status) => {
      const text = statusText(status)
      expect(text).toMatch(/[\u4e00-\u9fff]/)
      expect(text.replace(/HTTP \d+/, '')).not.toMatch(HAS_LATIN_WORD)
    },
  )
})

describe('envelopeCodeText', () => {
  it.each([
    ['BAD_REQUEST', 400],
    ['UNAUTHORIZED', 401],
    ['FORBIDDEN', 403],
    ['NOT_FOUND', 404],
    ['CONFLICT', 409],
    ['UNPROCESSABLE_ENTITY', 422],
    ['INTERNAL_ERROR', 500],
  ])('%s reads as HTTP %i', (code, status) => {
    expect(envelopeCodeText(code)).toBe(statusText(status))
  })

  it('knows no other code', () => {
    expect(envelopeCodeText('HTTP_ERROR')).toBe('')
  })
})

describe('validationMessageText', () => {
  it.each([
    ['Field required', '必须填写'],
    ['Input should be a valid string', '应为文本'],
    ['Input should be a valid integer, unable to parse string as an integer', '应为整数，所填内容无法识别为整数'],
    ['Input should be a valid integer, got a number with a fractional part', '应为整数，不能带小数'],
    ['Input should be a valid number', '应为数字'],
    ['Input should be a valid boolean, unable to interpret input', '应为“是”或“否”，所填内容无法识别'],
    ['Input should be a valid list', '应为列表'],
    ['Input should be a valid dictionary or object to extract fields from', '请求内容应为 JSON 对象'],
    ['Input should be a valid dictionary or instance of CreateNovelRequest', '应为对象'],
    ['Extra inputs are not permitted', '不接受此项'],
    ['JSON decode error', '请求内容不是有效的 JSON'],
    ['Input should be greater than 0', '应大于 0'],
    ['Input should be greater than or equal to -2147483648', '应大于或等于 -2147483648'],
    ['Input should be less than or equal to 2147483647', '应小于或等于 2147483647'],
    ['Input should be less than 10', '应小于 10'],
    ['String should have at least 1 character', '至少 1 个字'],
    ['String should have at most 128 characters', '最多 128 个字，请删减后再试'],
    ['List should have at least 1 item after validation, not 0', '至少 1 项（现有 0 项）'],
    ['List should have at most 50 items after validation, not 51', '最多 50 项（现有 51 项）'],
    ["Input should be 'all' or 'gaps'", "应为以下之一：'all'、'gaps'"],
    ["Input should be 'short', 'standard' or 'epic'", "应为以下之一：'short'、'standard'、'epic'"],
    ['Value error, 小说 ID 不能为空', '小说 ID 不能为空'],
  ])('%s', (message, expected) => {
    expect(validationMessageText(message)).toBe(expected)
  })

  it('leaves a text it does not know as it is', () => {
    expect(validationMessageText('设定类型只能是 item')).toBe('设定类型只能是 item')
  })
})

describe('validationItemsText', () => {
  it('names each field without the part of the request it sits in', () => {
    expect(
      validationItemsText([
        { field: 'body', message: 'JSON decode error' },
        { field: 'body.items.0.name', message: 'Field required' },
        { field: 'query.days', message: 'Input should be less than or equal to 365' },
      ]),
    ).toBe('请求内容不是有效的 JSON；items.0.name：必须填写；days：应小于或等于 365')
  })
})

describe('chineseErrorText', () => {
  it.each([
    ['Not Found', 404, statusText(404)],
    ['Method Not Allowed', 405, statusText(405)],
    ['Request Timeout', 408, statusText(408)],
    ['Payload Too Large', 413, statusText(413)],
    ['Content Too Large', 413, statusText(413)],
    ['URI Too Long', 414, statusText(414)],
    ['Request Header Fields Too Large', 431, statusText(431)],
    ['Validation failed', 422, statusText(422)],
    ['forbidden', 403, statusText(403)],
    ['Only localhost access allowed', 403, statusText(403)],
    ['An unexpected error occurred', 500, statusText(500)],
    ['Request failed with status code 502', undefined, statusText(502)],
    ['HTTP 431 Request Header Fields Too Large', undefined, statusText(431)],
    ['timeout of 120000ms exceeded', undefined, '请求超时，请检查网络或稍后重试'],
    ['Network Error', undefined, '无法连接后台服务，请确认程序仍在运行后重试'],
    ['Field required', 422, '必须填写'],
    ['小说不存在: x', 404, '小说不存在: x'],
    ['to_chapter must be >= from_chapter', 400, `${statusText(400)}（to_chapter must be >= from_chapter）`],
    ['', 404, statusText(404)],
  ])('%s (%s)', (text, status, expected) => {
    expect(chineseErrorText(text, status)).toBe(expected)
  })

  it('keeps every character of a text that holds a NUL', () => {
    expect(chineseErrorText('小说不存在: a\u0000b', 404)).toBe('小说不存在: a\u0000b')
    expect(chineseErrorText('No such prop a\u0000b', 404)).toBe(`${statusText(404)}（No such prop a\u0000b）`)
  })
})
