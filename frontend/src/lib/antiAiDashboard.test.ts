import { afterEach, describe, expect, it, vi } from 'vitest'
import { antiAiApi, type AntiAiHit, type AntiAiScanResult, type AntiAiStats } from '../api/antiAiApi'
import { setApiBaseUrl } from '../api/http/clients'
import { HttpError } from '../api/http/httpClient'
import { answeredFailure, unansweredFailure } from './testing/httpFailure'
import {
  DEFENCE_LAYERS,
  assessmentColor,
  distributionBars,
  hitBorderColor,
  isLayerActive,
  listedHits,
  scanFailureText,
  scanFigures,
  sceneName,
  severityTagType,
} from './antiAiDashboard'

const stats = (layers: AntiAiStats['layers']): AntiAiStats => ({
  total_prompts: 40,
  anti_ai_prompts: 6,
  cliche_patterns: 51,
  categories_count: 7,
  layers,
})
const allActive = {
  L3_allowlist_scenes: 6,
  L4_state_vector: 'active',
  L5_context_quota: 'active',
  L6_token_guard: 'active',
  L7_audit: 'active',
}

describe('defence layers', () => {
  it.each([
    ['every layer active', allActive, ['L1', 'L2', 'L3', 'L4', 'L5', 'L6', 'L7']],
    [
      'no scenes: L3 stops, L1 and L2 stay',
      { ...allActive, L3_allowlist_scenes: 0 },
      ['L1', 'L2', 'L4', 'L5', 'L6', 'L7'],
    ],
    [
      'a layer reported otherwise',
      { ...allActive, L6_token_guard: 'off', L7_audit: undefined },
      ['L1', 'L2', 'L3', 'L4', 'L5'],
    ],
    ['no statistics yet', undefined, ['L1', 'L2']],
  ] as const)('%s', (_name, layers, active) => {
    const given = layers === undefined ? null : stats(layers)
    expect(DEFENCE_LAYERS.filter((layer) => isLayerActive(layer.key, given)).map((layer) => layer.key)).toEqual(active)
  })

  it('lists the seven layers in order with their colours', () => {
    expect(DEFENCE_LAYERS.map((layer) => layer.color)).toEqual([
      '#6366f1',
      '#8b5cf6',
      '#a855f7',
      '#d946ef',
      '#ec4899',
      '#f43f5e',
      '#ef4444',
    ])
    expect(DEFENCE_LAYERS[6]?.name).toBe('L7 章后审计')
  })
})

describe('labels and colours', () => {
  it.each([
    ['纯净', '#22c55e'],
    ['轻微', '#84cc16'],
    ['中等', '#f59e0b'],
    ['严重', '#dc2626'],
    ['未检测', '#6b7280'],
    ['偏机械', '#6b7280'],
    ['', '#6b7280'],
  ])('grade %s is shown in %s', (grade, colour) => {
    expect(assessmentColor(grade)).toBe(colour)
  })

  it.each([
    ['default', '默认'],
    ['battle', '战斗'],
    ['suspense', '悬疑'],
    ['horror', '恐怖'],
    ['confession', '告白'],
    ['revelation', '揭秘/反转'],
    ['duel', 'duel'],
  ])('scene %s is named %s', (key, name) => {
    expect(sceneName(key)).toBe(name)
  })

  it.each([
    ['critical', 'error', '#dc2626'],
    ['warning', 'warning', '#f59e0b'],
    ['info', 'info', undefined],
    ['other', 'default', undefined],
  ])('severity %s is tagged %s with border %s', (severity, tag, border) => {
    expect(severityTagType(severity)).toBe(tag)
    expect(hitBorderColor(severity)).toBe(border)
  })
})

const hit = (index: number): AntiAiHit => ({
  pattern: `p${index}`,
  text: 't',
  severity: 'warning',
  category: '俗套',
  replacement_hint: '',
})

describe('scan result views', () => {
  it('draws one bar per category as its share of all hits', () => {
    expect(distributionBars({ 微表情: 3, 句式: 1 }, 4)).toEqual([
      { category: '微表情', count: 3, percent: 75 },
      { category: '句式', count: 1, percent: 25 },
    ])
    expect(distributionBars({}, 0)).toEqual([])
    expect(distributionBars({ 俗套: 2 }, 0)).toEqual([{ category: '俗套', count: 2, percent: 0 }])
  })

  it.each([
    [0, 0, 0],
    [30, 30, 0],
    [40, 30, 10],
  ])('%i hits list %i and report %i more', (count, shown, more) => {
    const listed = listedHits(Array.from({ length: count }, (_, index) => hit(index)))
    expect(listed.shown).toHaveLength(shown)
    expect(listed.more).toBe(more)
  })

  it('shows warning hits under 警告', () => {
    const result: AntiAiScanResult = {
      total_hits: 5,
      critical_hits: 1,
      warning_hits: 3,
      severity_score: 12.5,
      overall_assessment: '严重',
      category_distribution: {},
      recommendations: [],
      improvement_suggestions: [],
      hits: [],
    }
    expect(scanFigures(result)).toEqual([
      { label: '严重', value: 1 },
      { label: '警告', value: 3 },
      { label: '总命中', value: 5 },
    ])
  })

  it.each([
    [
      'refused text',
      answeredFailure(422, { detail: 'Validation failed' }, 'Unprocessable Entity'),
      '扫描失败：文本为空或超过 200000 字，请调整后重试',
    ],
    [
      'server failure with detail',
      answeredFailure(500, { detail: 'boom' }, 'Internal Server Error'),
      '扫描失败：后端返回 500（boom），请稍后重试',
    ],
    [
      'server failure with a message only',
      answeredFailure(503, { message: '审计仓储暂不可用' }),
      '扫描失败：后端返回 503（审计仓储暂不可用），请稍后重试',
    ],
    [
      'no connection',
      unansweredFailure('ERR_NETWORK', 'Failed to fetch'),
      '扫描失败：无法连接后端，请确认后端已启动后重试',
    ],
  ])('a failed scan (%s) says so in Chinese', (_name, error, text) => {
    expect(scanFailureText(error)).toBe(text)
  })
})

describe('anti-AI client', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    setApiBaseUrl('/api/v1')
  })

  it('posts the scan to the backend origin and fails with the status text', async () => {
    setApiBaseUrl('http://127.0.0.1:8123/api/v1')
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ total_hits: 0 }), { status: 200 }))
    vi.stubGlobal('fetch', fetchMock)
    await expect(antiAiApi.scan('她的指尖泛白。')).resolves.toEqual({ total_hits: 0 })
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('http://127.0.0.1:8123/api/v1/anti-ai/scan')
    expect(init.method).toBe('POST')
    expect(JSON.parse(init.body as string)).toEqual({ content: '她的指尖泛白。', chapter_id: '' })
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/json')

    vi.stubGlobal(
      'fetch',
      vi.fn(
        async () =>
          new Response(JSON.stringify({ detail: '审计仓储暂不可用' }), {
            status: 503,
            statusText: 'Service Unavailable',
          }),
      ),
    )
    const failure = await antiAiApi.stats().catch((error: unknown) => error)
    expect(failure).toBeInstanceOf(HttpError)
    expect(failure).toMatchObject({
      statusText: 'Service Unavailable',
      status: 503,
      body: { detail: '审计仓储暂不可用' },
    })
  })
})
