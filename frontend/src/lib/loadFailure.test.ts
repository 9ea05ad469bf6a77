import { describe, expect, it } from 'vitest'
import { answeredFailure } from './testing/httpFailure'
import { loadFailureText } from './loadFailure'

describe('loadFailureText', () => {
  it.each([
    [
      'a 503',
      answeredFailure(503, { detail: 'Service Unavailable' }, 'Service Unavailable'),
      '数据加载失败：后台服务暂不可用，请稍后重试',
    ],
    [
      'a 401',
      answeredFailure(401, { detail: '访问令牌缺失或不正确' }, 'Unauthorized'),
      '数据加载失败：访问令牌缺失或不正确',
    ],
    ['no answer', new TypeError('Failed to fetch'), '数据加载失败：无法连接后台服务，请确认程序仍在运行后重试'],
    ['nothing said', {}, '数据加载失败：无法连接后台服务，请确认程序仍在运行后重试'],
  ])('%s', (_name, error, expected) => {
    expect(loadFailureText(error)).toBe(expected)
  })
})
