/**
 * Plain fetch for routes that stay outside the main client (autopilot control, streams, downloads): no incident
 * reports and no default time-out. Failures throw `HttpError` with the parsed body.
 */
import { backendFetch, resolveHttpUrl } from './clients'
import { HttpError } from './httpError'

export interface FetchOptions extends Omit<RequestInit, 'body' | 'signal'> {
  body?: unknown
  timeoutMs?: number
  signal?: AbortSignal | null
}

export async function readResponseBody(response: Response): Promise<unknown> {
  if (response.status === 204) return undefined
  const text = await response.text()
  if (!text.trim()) return undefined
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

async function send<T>(path: string, options: FetchOptions, consume: (response: Response) => T | Promise<T>): Promise<T> {
  const { body, timeoutMs, signal, headers: given, ...rest } = options
  const headers = new Headers(given)
  if (body !== undefined && !headers.has('Content-Type')) headers.set('Content-Type', 'application/json')

  let effective = signal ?? undefined
  let timer: ReturnType<typeof setTimeout> | undefined
  let follow: (() => void) | undefined
  if (timeoutMs !== undefined) {
    const controller = new AbortController()
    timer = setTimeout(() => controller.abort(), timeoutMs)
    if (signal?.aborted) controller.abort()
    else if (signal) {
      follow = () => controller.abort()
      signal.addEventListener('abort', follow, { once: true })
    }
    effective = controller.signal
  }
  try {
    const response = await backendFetch(resolveHttpUrl(path), {
      ...rest,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: effective,
    })
    if (!response.ok) throw new HttpError(response.status, response.statusText, await readResponseBody(response))
    return await consume(response)
  } finally {
    if (timer !== undefined) clearTimeout(timer)
    if (follow) signal?.removeEventListener('abort', follow)
  }
}

export async function requestJson<T = unknown>(path: string, options: FetchOptions = {}): Promise<T> {
  return (await send(path, options, readResponseBody)) as T
}

/** The answer unread, for streams and downloads. */
export function requestRaw(path: string, options: FetchOptions = {}): Promise<Response> {
  return send(path, options, (response) => response)
}
