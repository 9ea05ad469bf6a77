/**
 * The two shared clients. `apiClient` reports every failure it sees (unless told to stay silent) and hands back
 * response bodies; `statsClient` unwraps the statistics envelope and reports nothing. Their bases start
 * relative to the page and are pointed at the backend once, at start-up.
 */
import { reportHttpFailure } from '../../incidents/incidentCenter'
import { createHttpClient, isCancel, isHttpClientError, type ClientResponse } from './httpClient'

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

/** The one-line summary a failed main-client request is reported under. */
export function httpFailureSummary(error: unknown): string {
  if (isHttpClientError(error)) {
    const target = `${error.config.method.toUpperCase()} ${error.config.url}`
    if (error.response) return `接口错误 (${error.response.status}) ${target}`.trim()
    if (error.code === 'ECONNABORTED') return `请求超时 ${target}`.trim()
  }
  const message = error instanceof Error ? error.message.trim() : ''
  return message || '网络或接口异常'
}

apiClient.useResponseHooks(
  (response: ClientResponse) => response.data,
  (error: unknown) => {
    const silent = isHttpClientError(error) && error.config.silentGlobalFeedback === true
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
  (error: unknown) => Promise.reject(error),
)

const ABSOLUTE_HTTP = /^https?:\/\//i

/** Points both clients at the backend: the statistics base is the same origin under /api. */
export function setApiBaseUrl(baseURL: string): void {
  apiClient.defaults.baseURL = baseURL
  statsClient.defaults.baseURL = ABSOLUTE_HTTP.test(baseURL) ? new URL(baseURL).origin + DEFAULT_STATS_BASE : DEFAULT_STATS_BASE
}

/** The header through which a page of another origin (the desktop window) shows the backend its token. */
export const API_TOKEN_HEADER = 'X-Vellumor-Token'

let apiToken = ''

/**
 * Sends `token` with every request of both clients and of `backendFetch`, and in the address of event sources.
 */
export function setApiToken(token: string): void {
  apiToken = token
  for (const client of [apiClient, statsClient]) {
    if (token) client.defaults.headers[API_TOKEN_HEADER] = token
    else delete client.defaults.headers[API_TOKEN_HEADER]
  }
}

/** fetch for the routes outside the two clients (streams, downloads), with the token when one is set. */
export function backendFetch(url: string, init: RequestInit = {}): Promise<Response> {
  if (!apiToken) return fetch(url, init)
  const headers = new Headers(init.headers)
  headers.set(API_TOKEN_HEADER, apiToken)
  return fetch(url, { ...init, headers })
}

/**
 * An event-source address with the token: a browser's event source cannot send a header, so its GET shows the
 * token in the query (the backend takes it there only from a request that asks for an event stream).
 */
export function withStreamToken(url: string): string {
  if (!apiToken) return url
  return `${url}${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(apiToken)}`
}

/** A full URL for an absolute API path: the backend origin inside the desktop shell, the page's origin otherwise. */
export function resolveHttpUrl(path: string): string {
  if (!path.startsWith('/')) throw new Error(`resolveHttpUrl: path must start with /, got: ${path}`)
  const base = apiClient.defaults.baseURL
  return ABSOLUTE_HTTP.test(base) ? new URL(base).origin + path : path
}
