import { apiErrorMessage } from '../api/http/errors'

/**
 * What a view says in place of data it could not read (a 401, a 503, no answer at all): that the data could not be
 * loaded, and why. A failed read is never drawn as an empty book.
 */
export function loadFailureText(error: unknown): string {
  return `数据加载失败：${apiErrorMessage(error, '无法连接后台服务，请确认程序仍在运行后重试')}`
}
