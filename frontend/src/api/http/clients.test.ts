import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Incident } from '../../incidents/incident'
import {
  isReported,
  recentIncidents,
  reportPromiseRejection,
  resetIncidentCenter,
  setIncidentPresenter,
} from '../../incidents/incidentCenter'
import { apiClient, plainClient, statsClient } from './clients'
import { HttpError } from './httpClient'

const shown: Incident[] = []

function answer(status: number, body: unknown) {
  return vi.fn(
    async () =>
      new Response(body === undefined ? null : JSON.stringify(body), {
        status,
        statusText: status === 200 ? 'OK' : 'Error',
      }),
  )
}

beforeEach(() => {
  vi.useFakeTimers()
  resetIncidentCenter()
  shown.length = 0
  setIncidentPresenter({
    showSingle: (incident) => shown.push(incident),
    showAggregate: (aggregate) => shown.push(aggregate),
  })
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('apiClient', () => {
  it('returns the body and sends JSON with the base and query', async () => {
    const fetch = answer(200, { id: 'n1' })
    vi.stubGlobal('fetch', fetch)
    await expect(apiClient.post('/novels', { title: 't' }, { params: { q: 'a b' } })).resolves.toEqual({ id: 'n1' })
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('/api/v1/novels?q=a+b')
    expect(init.method).toBe('POST')
    expect(init.body).toBe('{"title":"t"}')
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json')
  })

  it('reports a failed request as an HTTP incident and still rejects, without a second promise incident', async () => {
    vi.stubGlobal('fetch', answer(500, { success: false, message: 'boom', detail: 'boom' }))
    const failure = await apiClient.get('/novels/x').catch((error: unknown) => error)
    expect(isReported(failure)).toBe(true)
    reportPromiseRejection(failure)
    await vi.advanceTimersByTimeAsync(600)
    expect(recentIncidents()).toHaveLength(1)
    expect(shown.map((item) => item.summary)).toEqual(['接口错误 (500) GET /novels/x'])
    expect(shown[0]?.meta.http).toMatchObject({ method: 'GET', url: '/novels/x', status: 500, base_url: '/api/v1' })
    expect(shown[0]?.meta.http?.response_body_preview).toContain('"detail": "boom"')
  })

  it('keeps cancelled and silent requests out of the incidents', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(
        (_url: string, init: RequestInit) =>
          new Promise((_resolve, reject) =>
            init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
          ),
      ),
    )
    const controller = new AbortController()
    const cancelled = apiClient
      .get('/slow', { signal: controller.signal })
      .catch((error: { code?: string }) => error.code)
    controller.abort()
    await expect(cancelled).resolves.toBe('ERR_CANCELED')

    vi.stubGlobal('fetch', answer(404, { detail: 'gone' }))
    await expect(apiClient.get('/quiet', { silentGlobalFeedback: true })).rejects.toBeTruthy()
    await vi.advanceTimersByTimeAsync(600)
    expect(recentIncidents()).toEqual([])
  })

  it('turns a time-out into ECONNABORTED and reports it as one', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(
        (_url: string, init: RequestInit) =>
          new Promise((_resolve, reject) =>
            init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
          ),
      ),
    )
    const pending = apiClient
      .get('/novels/x/statistics', { timeout: 100 })
      .catch((error: { code?: string }) => error.code)
    await vi.advanceTimersByTimeAsync(100)
    await expect(pending).resolves.toBe('ECONNABORTED')
    await vi.advanceTimersByTimeAsync(600)
    expect(shown.map((item) => item.summary)).toEqual(['请求超时 GET /novels/x/statistics'])
  })
})

describe('statsClient', () => {
  it('unwraps the success envelope and passes other bodies through, reporting nothing', async () => {
    vi.stubGlobal('fetch', answer(200, { success: true, data: { total_books: 2 }, message: null }))
    await expect(statsClient.get('/stats/global')).resolves.toEqual({ total_books: 2 })
    vi.stubGlobal('fetch', answer(200, { total_books: 3 }))
    await expect(statsClient.get('/stats/global')).resolves.toEqual({ total_books: 3 })
    vi.stubGlobal('fetch', answer(503, { detail: 'down' }))
    await expect(statsClient.get('/stats/global')).rejects.toMatchObject({ response: { status: 503 } })
    await vi.advanceTimersByTimeAsync(600)
    expect(recentIncidents()).toEqual([])
  })
})

describe('plainClient', () => {
  const hanging = () =>
    vi.fn(
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) =>
          init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
        ),
    )

  it.each([
    ['JSON', new Response('{"ok":true}', { status: 200 }), { ok: true }],
    ['plain text', new Response('plain', { status: 200 }), 'plain'],
    ['an empty answer', new Response(null, { status: 204 }), undefined],
  ])('reads %s', async (_name, response, expected) => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => response),
    )
    await expect(plainClient.get('/api/v1/a')).resolves.toEqual(expected)
  })

  it('sends JSON only with a body, to the absolute path as given', async () => {
    const fetch = answer(200, {})
    vi.stubGlobal('fetch', fetch)
    await plainClient.post('/api/v1/autopilot/n1/start', { x: 1 })
    await plainClient.post('/api/v1/autopilot/n1/stop')
    const calls = fetch.mock.calls as unknown as Array<[string, RequestInit]>
    const [url, withBody] = calls[0]!
    expect(url).toBe('/api/v1/autopilot/n1/start')
    expect(new Headers(withBody.headers).get('Content-Type')).toBe('application/json')
    expect(withBody.body).toBe('{"x":1}')
    expect(new Headers(calls[1]![1].headers).get('Content-Type')).toBeNull()
  })

  it('fails with the one HttpError, carrying status and parsed body, and reports nothing', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{"detail":"小说不存在或未加载"}', { status: 404, statusText: 'Not Found' })),
    )
    const error = await plainClient.get('/api/v1/autopilot/x/status').catch((failure: unknown) => failure)
    expect(error).toBeInstanceOf(HttpError)
    expect(error).toMatchObject({
      message: 'Request failed with status code 404',
      statusText: 'Not Found',
      code: 'ERR_BAD_REQUEST',
      status: 404,
      body: { detail: '小说不存在或未加载' },
    })
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('x', { status: 500 })),
    )
    await expect(plainClient.get('/api/v1/raw', { responseType: 'raw' })).rejects.toMatchObject({
      status: 500,
      body: 'x',
    })
    await vi.advanceTimersByTimeAsync(600)
    expect(recentIncidents()).toEqual([])
  })

  it('has no time-out unless asked, and one asked for leaves no timer behind', async () => {
    vi.stubGlobal('fetch', hanging())
    const slow = plainClient.get('/api/v1/slow', { timeout: 100 }).catch((error: HttpError) => error.code)
    await vi.advanceTimersByTimeAsync(100)
    await expect(slow).resolves.toBe('ECONNABORTED')
    expect(vi.getTimerCount()).toBe(0)

    let settled = false
    const waiting = plainClient
      .get('/api/v1/slow')
      .finally(() => (settled = true))
      .catch(() => undefined)
    await vi.advanceTimersByTimeAsync(10 * 60_000)
    expect(settled).toBe(false)
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{}', { status: 200 })),
    )
    await plainClient.get('/api/v1/fast', { timeout: 5000 })
    expect(vi.getTimerCount()).toBe(0)
    void waiting
  })

  it("hands a raw answer back unread, and the caller's signal still aborts its body", async () => {
    let cancelled = false
    vi.stubGlobal(
      'fetch',
      vi.fn(async (_url: string, init: RequestInit) => {
        const body = new ReadableStream<Uint8Array>({ cancel: () => void (cancelled = true) })
        init.signal?.addEventListener('abort', () => void body.cancel())
        return new Response(body, { status: 200 })
      }),
    )
    const controller = new AbortController()
    const response = await plainClient.get<Response>('/api/v1/stream', {
      responseType: 'raw',
      signal: controller.signal,
    })
    expect(response).toBeInstanceOf(Response)
    controller.abort()
    expect(cancelled).toBe(true)
  })
})
