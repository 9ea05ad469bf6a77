import { afterEach, describe, expect, it, vi } from 'vitest'
import { autopilotApi } from '../autopilotApi'
import { plainClient, setApiBaseUrl, statsClient } from './clients'
import { apiPath, apiPaths, clientPath, withQuery } from './paths'

afterEach(() => {
  setApiBaseUrl('/api/v1')
  vi.unstubAllGlobals()
})

const requestedUrl = () => (vi.mocked(fetch).mock.calls.at(-1) as unknown as [string])[0]

describe('clientPath and apiPath', () => {
  it('encodes each segment and drops empty ones', () => {
    expect(clientPath('novels', 'a b/c', '', 'chapters')).toBe('/novels/a%20b%2Fc/chapters')
    expect(clientPath('novels', 'x', 3)).toBe('/novels/x/3')
    expect(apiPath('autopilot', '书 1', 'status')).toBe('/api/v1/autopilot/%E4%B9%A6%201/status')
  })

  it('builds the shared route paths in client or absolute form', () => {
    expect(apiPaths.novels.root()).toBe('/novels/')
    expect(apiPaths.novels.statistics('n-1')).toBe('/novels/n-1/statistics')
    expect(apiPaths.novels.autoApproveMode('n-1')).toBe('/api/v1/novels/n-1/auto-approve-mode')
    expect(apiPaths.novels.chapters('n-1', { limit: 5 })).toBe('/api/v1/novels/n-1/chapters?limit=5')
    expect(apiPaths.autopilot.circuitBreakerReset('n-1')).toBe('/api/v1/autopilot/n-1/circuit-breaker/reset')
    expect(apiPaths.autopilot.retry('n-1')).toBe('/api/v1/autopilot/n-1/retry')
    expect(apiPaths.dag.events('n 1')).toBe('/api/v1/dag/events?novel_id=n+1')
  })
})

describe('withQuery', () => {
  it('repeats list keys, skips null and empty values, encodes blanks as plus', () => {
    expect(withQuery('/p', { tag: ['a', 'b'], none: null, empty: '', q: 'two words', n: 0, flag: false })).toBe(
      '/p?tag=a&tag=b&q=two+words&n=0&flag=false',
    )
  })

  it('returns the path unchanged when nothing is added', () => {
    expect(withQuery('/p', { a: null, b: undefined, c: '' })).toBe('/p')
    expect(withQuery('/p', undefined)).toBe('/p')
  })
})

describe('absolute API paths', () => {
  it('stay relative in a plain browser and go to the backend origin inside the shell', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{}', { status: 200 })),
    )
    await plainClient.get('/api/v1/x')
    expect(requestedUrl()).toBe('/api/v1/x')
    expect(statsClient.defaults.baseURL).toBe('/api')
    setApiBaseUrl('http://127.0.0.1:43210/api/v1')
    await plainClient.get('/api/v1/x?y=1')
    expect(requestedUrl()).toBe('http://127.0.0.1:43210/api/v1/x?y=1')
    expect(statsClient.defaults.baseURL).toBe('http://127.0.0.1:43210/api')
  })

  it('give the autopilot stream a sequence only above 0', () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('', { status: 200 })),
    )
    const urls = [0, 57].map((seq) => {
      autopilotApi.openStream('n1', seq, { onEvent: () => undefined }).close()
      return requestedUrl()
    })
    expect(urls).toEqual(['/api/v1/autopilot/n1/stream', '/api/v1/autopilot/n1/stream?after_seq=57'])
  })
})
