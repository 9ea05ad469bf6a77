/**
 * Readable messages from failures: the client's `HttpError` carries the answer as `response.data` (also read as
 * `body`). The backend's envelope puts raised errors in `detail` and validation failures in `message`.
 */
import { chineseErrorText, envelopeCodeText, statusText, validationItemsText } from './errorTexts'
import { readableFailure } from './failureTexts'
import { HttpError } from './httpClient'

const MESSAGE_FIELDS = ['message', 'detail', 'msg', 'error', 'reason'] as const

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function pickMessageText(value: unknown): string {
  if (typeof value === 'string') return value
  if (Array.isArray(value))
    return value
      .map(pickMessageText)
      .filter((text) => text !== '')
      .join('；')
  if (isRecord(value)) {
    for (const field of MESSAGE_FIELDS) {
      const text = pickMessageText(value[field])
      if (text) return text
    }
  }
  return ''
}

function responseOf(error: unknown): { status?: unknown; data?: unknown } | undefined {
  if (!isRecord(error)) return undefined
  const response = error.response
  return isRecord(response) ? response : undefined
}

/** The validation items of a 422 envelope in Chinese, or '' when the body carries none. */
function validationText(body: unknown): string {
  if (!isRecord(body) || !Array.isArray(body.details)) return ''
  const items = validationItemsText(body.details.filter(isRecord))
  return items ? `${statusText(422)}：${items}` : ''
}

/** The envelope's `code` of a failure's answer ("MODEL_KEY_REFUSED"), or undefined. */
function envelopeCode(error: unknown): unknown {
  const data = responseOf(error)?.data
  if (isRecord(data) && typeof data.code === 'string') return data.code
  if (isRecord(error) && isRecord(error.body) && typeof error.body.code === 'string') return error.body.code
  return undefined
}

/** The envelope's code of a failure the backend named ("CHAPTER_CHANGED"), or undefined. */
export function apiErrorCode(error: unknown): string | undefined {
  const code = envelopeCode(error)
  return typeof code === 'string' ? code : undefined
}

/** The raw text behind a mapped failure (a provider's body, a parser's message) for a details view; else ''. */
export function apiErrorRawDetail(error: unknown): string {
  return readableFailure(rawApiErrorMessage(error), envelopeCode(error)).raw
}

/** The text the backend or the HTTP layer gave for a failure, as it came (English where the backend writes it). */
function rawApiErrorMessage(error: unknown): string {
  const data = responseOf(error)?.data
  if (isRecord(data) && 'detail' in data) {
    const text = pickMessageText(data.detail)
    if (text) return text
  }
  if (isRecord(error) && isRecord(error.body) && 'detail' in error.body) {
    const text = pickMessageText(error.body.detail)
    if (text) return text
  }
  const whole = pickMessageText(data)
  if (whole) return whole
  if (error instanceof Error && error.message) return error.message
  if (isRecord(error) && typeof error.message === 'string') return error.message
  return ''
}

/**
 * What went wrong, in Chinese for the author: the items of a validation failure, the backend's own text when it
 * wrote one in Chinese, otherwise the Chinese of the status, reason phrase or envelope code (errorTexts.ts).
 */
export function extractApiErrorMessage(error: unknown): string {
  const body = responseOf(error)?.data ?? (isRecord(error) ? error.body : undefined)
  const validation = validationText(body)
  if (validation) return validation
  const status = apiErrorStatus(error)
  const raw = rawApiErrorMessage(error)
  const code = envelopeCode(error)
  // A model failure (by its code or its raw text) reads as its kind; field keys read as their labels.
  const readable = readableFailure(raw, code)
  if (readable.text !== raw.trim()) return readable.text
  if (!raw && typeof code === 'string') return envelopeCodeText(code)
  return chineseErrorText(raw, status)
}

export function apiErrorMessage(error: unknown, fallback = ''): string {
  return extractApiErrorMessage(error) || fallback
}

export function apiErrorStatus(error: unknown): number | undefined {
  const status = responseOf(error)?.status
  if (typeof status === 'number') return status
  if (isRecord(error) && typeof error.status === 'number') return error.status
  return undefined
}

export function isTimeoutError(error: unknown): boolean {
  const own = isRecord(error) || error instanceof Error ? (error as { message?: unknown; code?: unknown }) : {}
  const text = [extractApiErrorMessage(error), own.message, own.code]
    .filter((part) => typeof part === 'string')
    .join(' ')
  return /timeout|ECONNABORTED|ETIMEDOUT|aborted|超时/i.test(text)
}

/** A failure the backend answered, with a status outside 2xx (not a network failure, time-out or cancel). */
export const isHttpError = (error: unknown): error is HttpError =>
  error instanceof HttpError && error.status !== undefined
export const isHttpNotFound = (error: unknown): boolean => isHttpError(error) && error.status === 404
export const httpErrorStatus = (error: unknown): number | undefined => (isHttpError(error) ? error.status : undefined)
export function httpErrorDetail(error: unknown): string {
  if (!isHttpError(error) || !isRecord(error.body)) return ''
  return typeof error.body.detail === 'string' ? error.body.detail : ''
}
