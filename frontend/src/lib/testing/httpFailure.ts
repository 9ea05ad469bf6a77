/** Failures of the HTTP client as a request would raise them, for tests of the code that reads them. */
import { HttpError, type RequestConfig } from '../../api/http/httpClient'

const defaultConfig: RequestConfig = { method: 'GET', url: '/novels/x', baseURL: '/api/v1' }

/** A failure the backend answered with `status` and `body` (parsed, as the client hands it on). */
export function answeredFailure(
  status: number,
  body: unknown,
  statusText = '',
  config: RequestConfig = defaultConfig,
): HttpError {
  return new HttpError(
    `Request failed with status code ${status}`,
    status >= 500 ? 'ERR_BAD_RESPONSE' : 'ERR_BAD_REQUEST',
    config,
    {
      status,
      statusText,
      headers: new Headers(),
      data: body,
      config,
    },
  )
}

/** A failure with no answer: a time-out, a cancel or a network failure. */
export function unansweredFailure(
  code: 'ECONNABORTED' | 'ERR_CANCELED' | 'ERR_NETWORK',
  message: string,
  config: RequestConfig = defaultConfig,
): HttpError {
  return new HttpError(message, code, config)
}
