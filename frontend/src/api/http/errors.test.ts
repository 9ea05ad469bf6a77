import { describe, expect, it } from 'vitest'
import {
  apiErrorMessage,
  apiErrorStatus,
  extractApiErrorMessage,
  httpErrorDetail,
  httpErrorStatus,
  isHttpError,
  isHttpNotFound,
  isTimeoutError,
  pickMessageText,
} from './errors'
import { answeredFailure as clientError, unansweredFailure } from '../../lib/testing/httpFailure'

describe('pickMessageText', () => {
  it('joins the texts of a list with full-width semicolons, digging into objects', () => {
    expect(pickMessageText([{ msg: '字段缺失' }, '', { detail: ['甲', '乙'] }])).toBe('字段缺失；甲；乙')
  })

  it('takes fields in order message, detail, msg, error, reason and ignores other values', () => {
    expect(pickMessageText({ reason: 'r', detail: 'd', message: '' })).toBe('d')
    expect(pickMessageText(42)).toBe('')
    expect(pickMessageText(null)).toBe('')
  })
})

describe('extractApiErrorMessage', () => {
  it('prefers the envelope detail, then the whole body, then the error message, each said in Chinese', () => {
    expect(
      extractApiErrorMessage(
        clientError(404, { success: false, message: 'Novel not found: x', detail: 'Novel not found: x' }),
      ),
    ).toBe('未找到要操作的内容，它可能已被删除，请刷新后再试（Novel not found: x）')
    expect(
      extractApiErrorMessage(clientError(404, { success: false, message: '小说不存在: x', detail: '小说不存在: x' })),
    ).toBe('小说不存在: x')
    expect(
      extractApiErrorMessage(clientError(422, { success: false, message: 'Validation failed', details: [] })),
    ).toBe('提交的内容未通过校验，请修改后再试')
    expect(extractApiErrorMessage(clientError(500, undefined))).toBe(
      '后台处理出错，请稍后重试；如一再出现，请导出反馈日志',
    )
    expect(apiErrorMessage({}, '创建失败')).toBe('创建失败')
  })

  it('lists the items of a validation failure in Chinese', () => {
    const body = {
      success: false,
      message: 'Validation failed',
      code: 'UNPROCESSABLE_ENTITY',
      details: [
        { field: 'body.title', message: 'String should have at most 200 characters', type: 'string_too_long' },
        {
          field: 'body.target_chapter',
          message: 'Input should be less than or equal to 2147483647',
          type: 'less_than_equal',
        },
        { field: 'query.limit', message: 'Field required', type: 'missing' },
      ],
    }
    expect(extractApiErrorMessage(clientError(422, body))).toBe(
      '提交的内容未通过校验，请修改后再试：title：最多 200 个字，请删减后再试；target_chapter：应小于或等于 2147483647；limit：必须填写',
    )
    expect(extractApiErrorMessage(clientError(422, body, 'Unprocessable Entity'))).toContain('title：最多 200 个字')
  })

  it('reads an HttpError: detail and status from the body, else the error text', () => {
    const withDetail = clientError(404, { detail: '小说不存在' }, 'Not Found')
    expect(extractApiErrorMessage(withDetail)).toBe('小说不存在')
    expect(apiErrorStatus(withDetail)).toBe(404)
    expect(isHttpNotFound(withDetail)).toBe(true)
    expect(httpErrorDetail(withDetail)).toBe('小说不存在')
    const empty = clientError(404, undefined, 'Not Found')
    expect(extractApiErrorMessage(empty)).toBe('未找到要操作的内容，它可能已被删除，请刷新后再试')
    expect(apiErrorStatus(clientError(502, null))).toBe(502)
  })
})

describe('isHttpError', () => {
  // Callers tell "the backend refused" from "no answer came": only the first has a status to show.
  it.each([
    ['an answered 404', clientError(404, { detail: 'gone' }), true, 404],
    ['an answered 500 without body', clientError(500, undefined), true, 500],
    ['a time-out', unansweredFailure('ECONNABORTED', 'timeout of 10ms exceeded'), false, undefined],
    ['a cancel', unansweredFailure('ERR_CANCELED', 'canceled'), false, undefined],
    ['a network failure', unansweredFailure('ERR_NETWORK', 'Failed to fetch'), false, undefined],
    ['a plain error', new TypeError('Failed to fetch'), false, undefined],
  ])('%s', (_name, error, answered, status) => {
    expect(isHttpError(error)).toBe(answered)
    expect(httpErrorStatus(error)).toBe(status)
  })
})

describe('isTimeoutError', () => {
  it.each([
    [unansweredFailure('ECONNABORTED', 'timeout of 100ms exceeded'), true],
    [new Error('请求超时'), true],
    [new Error('The operation was aborted'), true],
    [{ code: 'ETIMEDOUT' }, true],
    [new Error('Network Error'), false],
    [clientError(500, { detail: 'boom' }), false],
  ])('%#', (error, expected) => {
    expect(isTimeoutError(error)).toBe(expected)
  })
})
