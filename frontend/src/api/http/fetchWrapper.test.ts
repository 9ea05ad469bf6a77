import { afterEach, describe, expect, it, vi } from 'vitest'
import { requestJson, requestRaw } from './fetchWrapper'
import { HttpError } from './httpError'

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('requestJson and requestRaw', () => {
  it('reads JSON, plain text and empty answers', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"ok":true}', { status: 200 })))
    await expect(requestJson('/api/v1/a', { method: 'POST', body: { x: 1 } })).resolves.toEqual({ ok: true })
    const init = (vi.mocked(fetch).mock.calls[0] as unknown as [string, RequestInit])[1]
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/json')
    vi.stubGlobal('fetch', vi.fn(async () => new Response('plain', { status: 200 })))
    await expect(requestJson('/api/v1/a')).resolves.toBe('plain')
    vi.stubGlobal('fetch', vi.fn(async () => new Response(null, { status: 204 })))
    await expect(requestJson('/api/v1/a')).resolves.toBeUndefined()
  })

  it('throws HttpError with the parsed body on a failing status', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"detail":"小说不存在或未加载"}', { status: 404, statusText: 'Not Found' })))
    const error = await requestRaw('/api/v1/autopilot/x/status').catch((failure: unknown) => failure)
    expect(error).toBeInstanceOf(HttpError)
    expect(error).toMatchObject({ message: 'HTTP 404 Not Found', status: 404, body: { detail: '小说不存在或未加载' } })
  })

  it('aborts after timeoutMs and leaves no timer behind', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('fetch', vi.fn((_url: string, init: RequestInit) =>
      new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    ))
    const pending = requestJson('/api/v1/slow', { timeoutMs: 100 }).catch((error: Error) => error.name)
    await vi.advanceTimersByTimeAsync(100)
    await expect(pending).resolves.toBe('AbortError')
    expect(vi.getTimerCount()).toBe(0)

    vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 200 })))
    await requestJson('/api/v1/fast', { timeoutMs: 5000 })
    expect(vi.getTimerCount()).toBe(0)
  })
})
