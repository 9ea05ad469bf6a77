import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createIncident, isLongText, type Incident } from './incident'
import { buildDiagnosticText } from './diagnostics'
import {
  buildHttpIncident,
  recentIncidents,
  reportIncident,
  reportManualIncident,
  resetIncidentCenter,
  setIncidentPresenter,
} from './incidentCenter'

const singles: Incident[] = []
const aggregates: Array<{ aggregate: Incident; failures: readonly Incident[] }> = []

function httpFailure(status: number, url: string, method = 'get') {
  const config = { method, url, baseURL: '/api/v1' }
  return buildHttpIncident(`接口错误 (${status}) ${method.toUpperCase()} ${url}`, {
    message: `Request failed with status code ${status}`,
    code: 'ERR_BAD_RESPONSE',
    config,
    response: { status, statusText: 'Bad Gateway', data: { detail: 'upstream' }, headers: new Headers(), config },
  })
}

beforeEach(() => {
  vi.useFakeTimers()
  resetIncidentCenter()
  singles.length = 0
  aggregates.length = 0
  setIncidentPresenter({
    showSingle: (incident) => singles.push(incident),
    showAggregate: (aggregate, failures) => aggregates.push({ aggregate, failures }),
  })
})
afterEach(() => vi.useRealTimers())

describe('HTTP batching', () => {
  it('folds failures within 520 ms of each other into one aggregate notification', async () => {
    reportIncident(httpFailure(502, '/novels/a'))
    await vi.advanceTimersByTimeAsync(150)
    reportIncident(httpFailure(502, '/novels/b'))
    await vi.advanceTimersByTimeAsync(150)
    reportIncident(httpFailure(500, '/novels/c', 'post'))
    await vi.advanceTimersByTimeAsync(519)
    expect(aggregates).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)

    expect(singles).toHaveLength(0)
    expect(recentIncidents()).toHaveLength(3)
    expect(aggregates).toHaveLength(1)
    const { aggregate } = aggregates[0]!
    expect(aggregate.summary).toBe('3 个并行请求失败（HTTP 500 / 502）')
    expect(aggregate.meta.extra).toEqual({ aggregated: true, aggregated_from: 3, statuses: [502, 500] })
    expect(aggregate.meta.http).toMatchObject({ method: 'POST', url: '/novels/c' })
    expect(aggregate.detail).toMatch(/^── #1 GET \/novels\/a ──\n/)
    expect(aggregate.detail).toContain('\n\n── #3 POST /novels/c ──\n')
  })

  it('shows the same failure once per 4.5 s, while the ring keeps every copy', async () => {
    reportIncident(httpFailure(502, '/novels/a'))
    await vi.advanceTimersByTimeAsync(2000)
    reportIncident(httpFailure(502, '/novels/a'))
    await vi.advanceTimersByTimeAsync(3000)
    expect(singles).toHaveLength(1)
    expect(recentIncidents()).toHaveLength(2)
    // The first notification came at 520 ms; this copy's comes at 5520 ms, past the window.
    reportIncident(httpFailure(502, '/novels/a'))
    await vi.advanceTimersByTimeAsync(520)
    expect(singles).toHaveLength(2)
  })
})

describe('the ring', () => {
  it('keeps the newest 30, newest first, and shows non-HTTP incidents at once', () => {
    for (let index = 1; index <= 31; index += 1) reportManualIncident(`问题 ${index}`)
    const ring = recentIncidents()
    expect(ring).toHaveLength(30)
    expect(ring[0]?.summary).toBe('问题 31')
    expect(ring[29]?.summary).toBe('问题 2')
    expect(singles).toHaveLength(31)
    expect(ring[0]).toMatchObject({ source: 'manual', severity: 'error', detail: '问题 31' })
  })
})

describe('incidents', () => {
  it('calls a detail long above 360 code points', () => {
    expect(isLongText('字'.repeat(360))).toBe(false)
    expect(isLongText('字'.repeat(361))).toBe(true)
  })

  it('serialises odd values without throwing', () => {
    const cyclic: Record<string, unknown> = {}
    cyclic.self = cyclic
    expect(createIncident('manual', 's', cyclic).detail).toBe('[object Object]')
    expect(createIncident('manual', 's', { a: 1 }).detail).toBe('{\n  "a": 1\n}')
    expect(createIncident('manual', 's', new Error('boom')).detail).toContain('boom')
  })

  it('keeps a stack trace out of the notification and in the diagnostics package only', () => {
    const error = new TypeError("Cannot read properties of undefined (reading 'title')")
    error.stack = `TypeError: Cannot read properties of undefined (reading 'title')\n    at setup (ChapterDesk.vue:42:17)\n    at callWithErrorHandling (runtime-core.js:199:19)`
    const incident = createIncident('vue', '组件渲染出错', error)
    expect(incident.detail).toBe("Cannot read properties of undefined (reading 'title')")
    expect(incident.detail).not.toContain(' at ')
    expect(incident.technical).toBe(error.stack)
    const report = buildDiagnosticText([incident])
    expect(report).toContain('技术细节：')
    expect(report).toContain('at setup (ChapterDesk.vue:42:17)')
  })

  it('shows a model failure of an HTTP answer in Chinese and keeps the provider text in the technical part', () => {
    const config = { method: 'post', url: '/bible/novels/n1/generate', baseURL: '/api/v1' }
    const body = {
      success: false,
      message: 'HTTP 401: {"error":"Incorrect API key"}',
      code: 'HTTP_ERROR',
      detail: 'HTTP 401: {"error":"Incorrect API key"}',
    }
    const incident = buildHttpIncident('接口错误 (502) POST /bible/novels/n1/generate', {
      message: 'Request failed with status code 502',
      config,
      response: { status: 502, statusText: '', data: body, headers: new Headers(), config },
    })
    expect(incident.detail.startsWith('模型服务拒绝了 API 密钥')).toBe(true)
    expect(incident.technical).toContain('Incorrect API key')
  })

  it("writes the HTTP part of the detail in Chinese and keeps the client's English for the report", () => {
    const detail = httpFailure(503, '/novels/n1/structure/create-default', 'post').detail
    const block = detail.slice(detail.indexOf('—— 接口层 ——'))
    expect(block).toBe(
      '—— 接口层 ——\nmessage: 后台服务暂不可用，请稍后重试\ncode: ERR_BAD_RESPONSE（后台处理出错）\nPOST /novels/n1/structure/create-default',
    )
    expect(detail).not.toMatch(/Request failed|HTTP 层/)
    const report = buildDiagnosticText([httpFailure(503, '/x')])
    expect(report).toContain('接口客户端原文：Request failed with status code 503')
    const offline = buildHttpIncident('s', {
      message: 'Network Error',
      code: 'ERR_NETWORK',
      config: { method: 'get', url: '/x', baseURL: '/api/v1' },
    })
    expect(offline.detail).toContain(
      'message: 无法连接后台服务，请确认程序仍在运行后重试\ncode: ERR_NETWORK（无法连接后台服务）',
    )
  })

  it('cuts a long response preview and notes its length', () => {
    const config = { method: 'get', url: '/x', baseURL: '/api/v1' }
    const incident = buildHttpIncident('s', {
      message: 'm',
      config,
      response: { status: 500, statusText: '', data: 'x'.repeat(4500), headers: new Headers(), config },
    })
    expect(incident.meta.http?.response_body_preview).toBe(`${'x'.repeat(4000)}… (4500 chars)`)
    expect(incident.detail).toContain('\nGET /x')
  })

  it('opens the detail with what happened in Chinese', () => {
    const config = { method: 'post', url: '/novels/', baseURL: '/api/v1' }
    const data = {
      success: false,
      message: 'Validation failed',
      code: 'UNPROCESSABLE_ENTITY',
      details: [
        { field: 'body.author', message: 'String should have at most 200 characters', type: 'string_too_long' },
      ],
    }
    const incident = buildHttpIncident('s', {
      message: 'Request failed with status code 422',
      config,
      response: { status: 422, statusText: '', data, headers: new Headers(), config },
    })
    expect(
      incident.detail.startsWith('提交的内容未通过校验，请修改后再试：author：最多 200 个字，请删减后再试\n\n'),
    ).toBe(true)
    expect(httpFailure(502, '/x').detail.startsWith('后台暂时无法连接上游服务，请稍后重试（upstream）')).toBe(true)
  })
})
