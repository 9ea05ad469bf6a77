import { describe, expect, it } from 'vitest'
import { apiErrorMessage, apiErrorStatus, extractApiErrorMessage, httpErrorDetail, isHttpNotFound, isTimeoutError, pickMessageText } from './errors'
import { HttpClientError, type RequestConfig } from './httpClient'
import { HttpError } from './httpError'

const config: RequestConfig = { method: 'GET', url: '/novels/x', baseURL: '/api/v1' }
const clientError = (status: number, data: unknown) =>
  new HttpClientError(`Request failed with status code ${status}`, 'ERR_BAD_REQUEST', config, {
    status,
    statusText: '',
    headers: new Headers(),
    data,
    config,
  })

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
  it('prefers the envelope detail, then the whole body, then the error message', () => {
    expect(extractApiErrorMessage(clientError(404, { success: false, message: 'Novel not found: x', detail: 'Novel not found: x' }))).toBe(
      'Novel not found: x',
    )
    expect(extractApiErrorMessage(clientError(422, { success: false, message: 'Validation failed', details: [] }))).toBe('Validation failed')
    expect(extractApiErrorMessage(clientError(500, undefined))).toBe('Request failed with status code 500')
    expect(apiErrorMessage({}, '创建失败')).toBe('创建失败')
  })

  it('reads an HttpError: detail and status from the body, else the error text', () => {
    const withDetail = new HttpError(404, 'Not Found', { detail: '小说不存在' })
    expect(extractApiErrorMessage(withDetail)).toBe('小说不存在')
    expect(apiErrorStatus(withDetail)).toBe(404)
    expect(isHttpNotFound(withDetail)).toBe(true)
    expect(httpErrorDetail(withDetail)).toBe('小说不存在')
    const empty = new HttpError(404, 'Not Found', undefined)
    expect(extractApiErrorMessage(empty)).toBe('HTTP 404 Not Found')
    expect(apiErrorStatus(clientError(502, null))).toBe(502)
  })
})

describe('isTimeoutError', () => {
  it.each([
    [new HttpClientError('timeout of 100ms exceeded', 'ECONNABORTED', config), true],
    [new Error('请求超时'), true],
    [new Error('The operation was aborted'), true],
    [{ code: 'ETIMEDOUT' }, true],
    [new Error('Network Error'), false],
    [clientError(500, { detail: 'boom' }), false],
  ])('%#', (error, expected) => {
    expect(isTimeoutError(error)).toBe(expected)
  })
})
