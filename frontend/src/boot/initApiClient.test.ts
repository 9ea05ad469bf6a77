import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { apiClient, plainClient, setApiBaseUrl, setApiToken, statsClient } from '../api/http/clients'
import { setDesktopBridge } from './desktopBridge'
import { initApiClient } from './initApiClient'

beforeEach(() => {
  vi.useFakeTimers()
  setApiBaseUrl('/api/v1')
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  vi.spyOn(console, 'info').mockImplementation(() => undefined)
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => new Response('{"status":"ok"}', { status: 200 })),
  )
})
afterEach(() => {
  setDesktopBridge(undefined)
  setApiToken('')
  vi.useRealTimers()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

function shellAnswering(ports: () => number, token = 'shell-token') {
  const portCalls = vi.fn(async () => ports())
  const invoke = vi.fn(async (command: string) => {
    if (command === 'get_backend_token') return token
    expect(command).toBe('get_backend_port')
    return portCalls()
  })
  setDesktopBridge({ invoke: invoke as never }, true)
  return portCalls
}

describe('initApiClient', () => {
  it('inside the shell with the backend listening: one call, then the backend origin and a health probe', async () => {
    const invoke = shellAnswering(() => 43111)
    await initApiClient()
    expect(invoke).toHaveBeenCalledTimes(1)
    expect(apiClient.defaults.baseURL).toBe('http://127.0.0.1:43111/api/v1')
    expect(statsClient.defaults.baseURL).toBe('http://127.0.0.1:43111/api')
    expect(vi.mocked(fetch).mock.calls[0]?.[0]).toBe('http://127.0.0.1:43111/health')
  })

  it('waits while the shell has no port yet, asking every 200 ms', async () => {
    const started = Date.now()
    const invoke = shellAnswering(() => (Date.now() - started >= 10_000 ? 43112 : 0))
    const done = initApiClient()
    await vi.advanceTimersByTimeAsync(10_000)
    await done
    expect(invoke.mock.calls.length).toBeGreaterThanOrEqual(50)
    expect(invoke.mock.calls.length).toBeLessThanOrEqual(52)
    expect(apiClient.defaults.baseURL).toBe('http://127.0.0.1:43112/api/v1')
  })

  it('falls back to port 8005 after 30 s without a port, with a warning', async () => {
    shellAnswering(() => 0)
    const done = initApiClient()
    await vi.advanceTimersByTimeAsync(30_200)
    await done
    expect(apiClient.defaults.baseURL).toBe('http://127.0.0.1:8005/api/v1')
    expect(vi.mocked(console.warn)).toHaveBeenCalled()
  })

  it('in a plain browser keeps the page origin after the bridge call fails', async () => {
    setDesktopBridge(undefined, false)
    vi.stubGlobal('window', {})
    await initApiClient()
    expect(apiClient.defaults.baseURL).toBe('/api/v1')
    expect(statsClient.defaults.baseURL).toBe('/api')
    expect(vi.mocked(console.warn)).toHaveBeenCalledTimes(1)
    expect(fetch).not.toHaveBeenCalled()
  })

  it('inside the shell every client sends the token the shell started the backend with', async () => {
    shellAnswering(() => 43114, 'f00d')
    await initApiClient()
    expect(apiClient.defaults.headers['X-Vellumor-Token']).toBe('f00d')
    expect(statsClient.defaults.headers['X-Vellumor-Token']).toBe('f00d')
    await plainClient.get('/api/v1/x', { headers: { Accept: 'text/event-stream' }, responseType: 'raw' })
    const [url, init] = vi.mocked(fetch).mock.calls.at(-1) as unknown as [string, RequestInit]
    expect(url).toBe('http://127.0.0.1:43114/api/v1/x')
    expect(new Headers(init.headers).get('X-Vellumor-Token')).toBe('f00d')
    expect(new Headers(init.headers).get('Accept')).toBe('text/event-stream')
  })

  it('a shell that cannot give a token leaves the requests without one', async () => {
    const invoke = vi.fn(async (command: string) => {
      if (command === 'get_backend_token') throw new Error('command get_backend_token not found')
      return 43115
    })
    setDesktopBridge({ invoke: invoke as never }, true)
    await initApiClient()
    expect(apiClient.defaults.baseURL).toBe('http://127.0.0.1:43115/api/v1')
    expect(apiClient.defaults.headers['X-Vellumor-Token']).toBeUndefined()
  })

  it('a failed health probe changes nothing', async () => {
    shellAnswering(() => 43113)
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('', { status: 503 })),
    )
    await initApiClient()
    expect(apiClient.defaults.baseURL).toBe('http://127.0.0.1:43113/api/v1')
    expect(vi.mocked(console.warn)).toHaveBeenCalledWith('[API] 后端健康检查失败，状态码:', 503)
  })
})
