/**
 * The one HTTP client, with instances: a base URL, a time-out (0 for none), default headers and response hooks,
 * over fetch. Every failure is an `HttpError`: it carries the request's config, the answer when there was one
 * (its status and parsed body), and a code that tells time-outs ("ECONNABORTED") and cancellations
 * ("ERR_CANCELED") apart from other failures. A "raw" request hands back the answer unread, for streams and
 * downloads; the caller's signal still aborts its body.
 */
import { withQuery, type QueryMap } from './paths'

export type ResponseType = 'json' | 'text' | 'blob' | 'raw'

export interface RequestOptions {
  params?: QueryMap
  headers?: Record<string, string>
  /** Milliseconds until the request is given up; 0 for none. */
  timeout?: number
  signal?: AbortSignal
  responseType?: ResponseType
  /** Keeps this request's failure out of the incident notifications. */
  silentGlobalFeedback?: boolean
}

export interface RequestConfig extends RequestOptions {
  method: string
  url: string
  baseURL: string
  data?: unknown
}

export interface ClientResponse<T = unknown> {
  status: number
  statusText: string
  headers: Headers
  data: T
  config: RequestConfig
}

export type HttpErrorCode = 'ECONNABORTED' | 'ERR_CANCELED' | 'ERR_NETWORK' | 'ERR_BAD_REQUEST' | 'ERR_BAD_RESPONSE'

/** The failure of any request: no answer (network, time-out, cancel) or an answer outside 2xx. */
export class HttpError extends Error {
  constructor(
    message: string,
    readonly code: HttpErrorCode,
    readonly config: RequestConfig,
    readonly response?: ClientResponse,
    options?: { cause?: unknown },
  ) {
    super(message, options)
    this.name = code === 'ERR_CANCELED' ? 'CanceledError' : 'HttpError'
  }

  /** The answer's status, or undefined when none came. */
  get status(): number | undefined {
    return this.response?.status
  }

  get statusText(): string {
    return this.response?.statusText ?? ''
  }

  /** The answer's body, parsed as JSON when it is JSON. */
  get body(): unknown {
    return this.response?.data
  }
}

export function isCancel(value: unknown): boolean {
  if (!value || typeof value !== 'object') return false
  const error = value as { code?: unknown; name?: unknown }
  return error.code === 'ERR_CANCELED' || error.name === 'CanceledError'
}

type SuccessHook = (response: ClientResponse) => unknown
type FailureHook = (error: HttpError) => unknown

export interface HttpClientDefaults {
  baseURL: string
  /** 0 for none. */
  timeout: number
  headers: Record<string, string>
}

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>

export interface HttpClient {
  readonly defaults: HttpClientDefaults
  /** Sets the hooks every response passes through; the success hook's result is what a request returns. */
  useResponseHooks(onSuccess: SuccessHook, onFailure: FailureHook): void
  request<T = unknown>(config: Partial<RequestConfig> & { url: string }): Promise<T>
  get<T = unknown>(url: string, options?: RequestOptions): Promise<T>
  delete<T = unknown>(url: string, options?: RequestOptions): Promise<T>
  post<T = unknown>(url: string, data?: unknown, options?: RequestOptions): Promise<T>
  put<T = unknown>(url: string, data?: unknown, options?: RequestOptions): Promise<T>
  patch<T = unknown>(url: string, data?: unknown, options?: RequestOptions): Promise<T>
}

export function joinUrl(baseURL: string, url: string): string {
  if (/^[a-z][a-z\d+.-]*:\/\//i.test(url) || !baseURL) return url
  return baseURL.replace(/\/+$/, '') + '/' + url.replace(/^\/+/, '')
}

async function readBody(response: Response, responseType: ResponseType | undefined): Promise<unknown> {
  if (responseType === 'blob') return response.blob()
  const text = await response.text()
  if (responseType === 'text') return text
  if (response.status === 204 || !text.trim()) return undefined
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

function encodeBody(data: unknown): BodyInit | undefined {
  if (data === undefined) return undefined
  if (typeof FormData !== 'undefined' && data instanceof FormData) return data
  if (typeof Blob !== 'undefined' && data instanceof Blob) return data
  return JSON.stringify(data)
}

export function createHttpClient(
  defaults: HttpClientDefaults,
  fetchImpl: () => FetchLike = () => globalThis.fetch.bind(globalThis),
): HttpClient {
  let onSuccess: SuccessHook = (response) => response
  let onFailure: FailureHook = (error) => Promise.reject(error)

  async function send(config: RequestConfig): Promise<ClientResponse> {
    const raw = config.responseType === 'raw'
    const controller = new AbortController()
    let timedOut = false
    const timer =
      config.timeout && config.timeout > 0
        ? setTimeout(() => {
            timedOut = true
            controller.abort()
          }, config.timeout)
        : undefined
    const follow = () => controller.abort()
    if (config.signal?.aborted) controller.abort()
    else config.signal?.addEventListener('abort', follow, { once: true })
    const headers: Record<string, string> = { ...client.defaults.headers, ...config.headers }
    if (config.data === undefined || (typeof FormData !== 'undefined' && config.data instanceof FormData)) {
      delete headers['Content-Type']
    }
    const unanswered = (cause: unknown): HttpError => {
      if (timedOut)
        return new HttpError(`timeout of ${config.timeout}ms exceeded`, 'ECONNABORTED', config, undefined, { cause })
      if (controller.signal.aborted) return new HttpError('canceled', 'ERR_CANCELED', config, undefined, { cause })
      const message = cause instanceof Error && cause.message ? cause.message : 'Network Error'
      return new HttpError(message, 'ERR_NETWORK', config, undefined, { cause })
    }
    // A raw answer's body is read after this returns: the caller's signal keeps reaching it.
    let bodyLeftOpen = false
    try {
      let response: Response
      try {
        response = await fetchImpl()(withQuery(joinUrl(config.baseURL, config.url), config.params), {
          method: config.method,
          headers,
          body: encodeBody(config.data),
          signal: controller.signal,
        })
      } catch (cause) {
        throw unanswered(cause)
      }
      const ok = response.status >= 200 && response.status <= 299
      if (raw && ok) {
        bodyLeftOpen = true
        return {
          status: response.status,
          statusText: response.statusText,
          headers: response.headers,
          data: response,
          config,
        }
      }
      let data: unknown
      try {
        data = await readBody(response, raw ? 'json' : config.responseType)
      } catch (cause) {
        if (timedOut || controller.signal.aborted) throw unanswered(cause)
        data = undefined
      }
      const result: ClientResponse = {
        status: response.status,
        statusText: response.statusText,
        headers: response.headers,
        data,
        config,
      }
      if (!ok) {
        throw new HttpError(
          `Request failed with status code ${response.status}`,
          response.status >= 500 ? 'ERR_BAD_RESPONSE' : 'ERR_BAD_REQUEST',
          config,
          result,
        )
      }
      return result
    } finally {
      if (timer !== undefined) clearTimeout(timer)
      if (!bodyLeftOpen) config.signal?.removeEventListener('abort', follow)
    }
  }

  const client: HttpClient = {
    defaults: { ...defaults, headers: { ...defaults.headers } },
    useResponseHooks(success, failure) {
      onSuccess = success
      onFailure = failure
    },
    async request<T>(partial: Partial<RequestConfig> & { url: string }): Promise<T> {
      const config: RequestConfig = {
        ...partial,
        method: (partial.method ?? 'GET').toUpperCase(),
        baseURL: partial.baseURL ?? client.defaults.baseURL,
        timeout: partial.timeout ?? client.defaults.timeout,
      }
      let response: ClientResponse
      try {
        response = await send(config)
      } catch (error) {
        return (await onFailure(error as HttpError)) as T
      }
      // A raw answer is the Response itself, past any hook that would read its body.
      return (config.responseType === 'raw' ? response.data : onSuccess(response)) as T
    },
    get: (url, options) => client.request({ ...options, url, method: 'GET' }),
    delete: (url, options) => client.request({ ...options, url, method: 'DELETE' }),
    post: (url, data, options) => client.request({ ...options, url, data, method: 'POST' }),
    put: (url, data, options) => client.request({ ...options, url, data, method: 'PUT' }),
    patch: (url, data, options) => client.request({ ...options, url, data, method: 'PATCH' }),
  }
  return client
}
