/**
 * The three instances of the one client. `apiClient` reports every failure it sees (unless told to stay silent)
 * and hands back response bodies; `statsClient` unwraps the statistics envelope and reports nothing;
 * `plainClient` takes absolute paths ("/api/v1/…") for the routes whose failures are their caller's to show
 * (autopilot control, streams, downloads): no incident reports and no default time-out. Their bases start
 * relative to the page and are pointed at the backend once, at start-up.
 */
import { reportHttpFailure } from '../../incidents/incidentCenter'
import { createHttpClient, HttpError, isCancel, type ClientResponse } from './httpClient'

export const DEFAULT_API_BASE = '/api/v1'
export const DEFAULT_STATS_BASE = '/api'

export const apiClient = createHttpClient({
  baseURL: DEFAULT_API_BASE,
  timeout: 120000,
  headers: { 'Content-Type': 'application/json' },
})

export const statsClient = createHttpClient({
  baseURL: DEFAULT_STATS_BASE,
  timeout: 30000,
  headers: { 'Content-Type': 'application/json' },
})

export const plainClient = createHttpClient({
  baseURL: '',
  timeout: 0,
  headers: { 'Content-Type': 'application/json' },
})

/** The one-line summary a failed main-client request is reported under. */
export function httpFailureSummary(error: unknown): string {
  if (error instanceof HttpError) {
    const target = `${error.config.method.toUpperCase()} ${error.config.url}`
    if (error.response) return `接口错误 (${error.response.status}) ${target}`.trim()
    if (error.code === 'ECONNABORTED') return `请求超时 ${target}`.trim()
  }
  const message = error instanceof Error ? error.message.trim() : ''
  return message || '网络或接口异常'
}

apiClient.useResponseHooks(
  (response: ClientResponse) => response.data,
  (error: HttpError) => {
    const silent = error.config.silentGlobalFeedback === true
    if (!isCancel(error) && !silent) reportHttpFailure(httpFailureSummary(error), error)
    return Promise.reject(error)
  },
)

statsClient.useResponseHooks(
  (response: ClientResponse) => {
    const body = response.data
    if (body && typeof body === 'object' && (body as { success?: unknown }).success === true && 'data' in body) {
      return (body as { data: unknown }).data
    }
    return body
  },
  (error: HttpError) => Promise.reject(error),
)

plainClient.useResponseHooks(
  (response: ClientResponse) => response.data,
  (error: HttpError) => Promise.reject(error),
)

const ABSOLUTE_HTTP = /^https?:\/\//i

/** Points the clients at the backend: the statistics base is the same origin under /api, the plain one its origin. */
export function setApiBaseUrl(baseURL: string): void {
  const origin = ABSOLUTE_HTTP.test(baseURL) ? new URL(baseURL).origin : ''
  apiClient.defaults.baseURL = baseURL
  statsClient.defaults.baseURL = origin + DEFAULT_STATS_BASE
  plainClient.defaults.baseURL = origin
}

/** The header through which a page of another origin (the desktop window) shows the backend its token. */
export const API_TOKEN_HEADER = 'X-Vellumor-Token'

/** Sends `token` with every request of the clients, the event streams' among them. */
export function setApiToken(token: string): void {
  for (const client of [apiClient, statsClient, plainClient]) {
    if (token) client.defaults.headers[API_TOKEN_HEADER] = token
    else delete client.defaults.headers[API_TOKEN_HEADER]
  }
}
