/**
 * Chinese for what the backend and the HTTP layer say in English: statuses, envelope codes, reason phrases and
 * the validation messages of a 422. The backend keeps its English texts (clients match on them); the author reads
 * these. Texts the backend already writes in Chinese pass unchanged.
 */

const STATUS_TEXTS: Record<number, string> = {
  400: '请求有误，请检查填写的内容后重试',
  401: '未通过身份校验，请重新打开程序后再试',
  403: '没有权限执行此操作',
  404: '未找到要操作的内容，它可能已被删除，请刷新后再试',
  405: '不支持此操作（请求方式不被接受），请刷新页面后再试',
  408: '请求等待过久被中断，请检查网络后重试',
  409: '与已有数据冲突，请刷新后再试',
  413: '提交的内容过大，请删减后再试',
  414: '请求地址过长，请缩短后再试',
  422: '提交的内容未通过校验，请修改后再试',
  429: '请求过于频繁，请稍后再试',
  431: '请求头过大，请清理浏览器数据后再试',
  500: '后台处理出错，请稍后重试；如一再出现，请导出反馈日志',
  502: '后台暂时无法连接上游服务，请稍后重试',
  503: '后台服务暂不可用，请稍后重试',
  504: '后台等待上游服务超时，请稍后重试',
}

const CODE_STATUS: Record<string, number> = {
  BAD_REQUEST: 400,
  UNAUTHORIZED: 401,
  FORBIDDEN: 403,
  NOT_FOUND: 404,
  CONFLICT: 409,
  UNPROCESSABLE_ENTITY: 422,
  INTERNAL_ERROR: 500,
}

/** Reason phrases and fixed English texts that the backend sends as a message, each with the status it stands for. */
const PHRASE_STATUS: Record<string, number> = {
  'bad request': 400,
  unauthorized: 401,
  forbidden: 403,
  'only localhost access allowed': 403,
  'not found': 404,
  'method not allowed': 405,
  'request timeout': 408,
  conflict: 409,
  'payload too large': 413,
  'content too large': 413,
  'request entity too large': 413,
  'uri too long': 414,
  'request-uri too long': 414,
  'unprocessable entity': 422,
  'unprocessable content': 422,
  'validation failed': 422,
  'too many requests': 429,
  'request header fields too large': 431,
  'internal server error': 500,
  'an unexpected error occurred': 500,
  'bad gateway': 502,
  'service unavailable': 503,
  'gateway timeout': 504,
}

/** The Chinese text of an HTTP status; an unknown one names its number. */
export function statusText(status: number): string {
  const known = STATUS_TEXTS[status]
  if (known) return known
  if (status >= 500) return `后台出错（HTTP ${status}），请稍后重试`
  return `请求未被接受（HTTP ${status}），请检查后重试`
}

/** The Chinese text of an envelope `code` ("NOT_FOUND" …), or '' for a code this UI does not know. */
export function envelopeCodeText(code: string): string {
  const status = CODE_STATUS[code]
  return status === undefined ? '' : statusText(status)
}

const FIXED_MESSAGES: Record<string, string> = {
  'Field required': '必须填写',
  'Input should be a valid string': '应为文本',
  'Input should be a valid integer': '应为整数',
  'Input should be a valid integer, unable to parse string as an integer': '应为整数，所填内容无法识别为整数',
  'Input should be a valid integer, got a number with a fractional part': '应为整数，不能带小数',
  'Input should be a valid number': '应为数字',
  'Input should be a valid number, unable to parse string as a number': '应为数字，所填内容无法识别为数字',
  'Input should be a valid boolean': '应为“是”或“否”',
  'Input should be a valid boolean, unable to interpret input': '应为“是”或“否”，所填内容无法识别',
  'Input should be a valid list': '应为列表',
  'Input should be a valid dictionary': '应为对象',
  'Input should be a valid dictionary or object to extract fields from': '请求内容应为 JSON 对象',
  'Extra inputs are not permitted': '不接受此项',
  'JSON decode error': '请求内容不是有效的 JSON',
}

const PATTERNS: Array<[RegExp, (...parts: string[]) => string]> = [
  [/^Input should be greater than or equal to (.+)$/, (bound) => `应大于或等于 ${bound}`],
  [/^Input should be greater than (.+)$/, (bound) => `应大于 ${bound}`],
  [/^Input should be less than or equal to (.+)$/, (bound) => `应小于或等于 ${bound}`],
  [/^Input should be less than (.+)$/, (bound) => `应小于 ${bound}`],
  [/^String should have at least (\d+) characters?$/, (count) => `至少 ${count} 个字`],
  [/^String should have at most (\d+) characters?$/, (count) => `最多 ${count} 个字，请删减后再试`],
  [
    /^List should have at least (\d+) items? after validation, not (\d+)$/,
    (count, actual) => `至少 ${count} 项（现有 ${actual} 项）`,
  ],
  [
    /^List should have at most (\d+) items? after validation, not (\d+)$/,
    (count, actual) => `最多 ${count} 项（现有 ${actual} 项）`,
  ],
  [/^Input should be a valid dictionary or instance of .+$/, () => '应为对象'],
  [/^Input should be (.+)$/, (choices) => `应为以下之一：${choices.replace(/ or /g, '、').replace(/, /g, '、')}`],
  [/^Value error, ([\s\S]+)$/, (text) => text],
]

/** The Chinese text of one validation message ("Field required" → "必须填写"); unknown texts pass unchanged. */
export function validationMessageText(message: string): string {
  const fixed = FIXED_MESSAGES[message]
  if (fixed) return fixed
  for (const [pattern, render] of PATTERNS) {
    const match = pattern.exec(message)
    if (match) return render(...match.slice(1))
  }
  return message
}

/** Where a validation item points, without the part of the request it sits in ("body.title" → "title"). */
function fieldPath(field: string): string {
  return field.replace(/^(body|query|path|header|cookie)(\.|$)/, '')
}

export interface ValidationItem {
  field?: unknown
  message?: unknown
}

/** The items of a 422 in Chinese, one per line part: "title：最多 200 个字，请删减后再试". */
export function validationItemsText(items: readonly ValidationItem[]): string {
  return items
    .map((item) => {
      const message = validationMessageText(typeof item.message === 'string' ? item.message : '')
      const field = typeof item.field === 'string' ? fieldPath(item.field) : ''
      return field ? `${field}：${message}` : message
    })
    .filter((text) => text !== '')
    .join('；')
}

const HAS_CJK = /[\u3400-\u9fff\uf900-\ufaff]/

/**
 * A backend or HTTP-layer text as the author reads it. A reason phrase or fixed English text becomes the Chinese
 * of its status; a validation message its Chinese; a text already in Chinese stays; any other English text is
 * kept after the Chinese of `status` so nothing is lost.
 */
export function chineseErrorText(text: string, status?: number): string {
  const trimmed = text.trim()
  if (!trimmed) return status === undefined ? '' : statusText(status)
  if (HAS_CJK.test(trimmed)) return text
  const phraseStatus = PHRASE_STATUS[trimmed.toLowerCase()]
  if (phraseStatus !== undefined) return statusText(phraseStatus)
  const requestFailed = /^Request failed with status code (\d+)$/.exec(trimmed)
  if (requestFailed) return statusText(Number(requestFailed[1]))
  const httpLine = /^HTTP (\d{3})\b/.exec(trimmed)
  if (httpLine) return statusText(Number(httpLine[1]))
  if (/^timeout of \d+ms exceeded$/.test(trimmed)) return '请求超时，请检查网络或稍后重试'
  if (trimmed === 'Network Error' || trimmed === 'Failed to fetch') return '无法连接后台服务，请确认程序仍在运行后重试'
  const validation = validationMessageText(trimmed)
  if (validation !== trimmed) return validation
  return status === undefined ? text : `${statusText(status)}（${text}）`
}
