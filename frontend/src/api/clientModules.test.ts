import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { recentIncidents, resetIncidentCenter } from '../incidents/incidentCenter'
import { autopilotApi } from './autopilotApi'
import { chapterApi } from './chapterApi'
import { llmControlApi } from './llmControlApi'
import { novelApi } from './novelApi'
import { completionFigures } from '../lib/workbenchRules'
import { normalizeNovelStatistics } from './novelStatistics'
import { promptLibraryApi } from './promptLibraryApi'
import { statsApi } from './statsApi'

let calls: Array<{ url: string; method: string; body: unknown }>
let reply: { status: number; body: string }

beforeEach(() => {
  calls = []
  reply = { status: 200, body: '{}' }
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({
        url,
        method: init.method ?? 'GET',
        body: init.body === undefined ? undefined : JSON.parse(String(init.body)),
      })
      return new Response(reply.status === 204 ? null : reply.body, { status: reply.status })
    }),
  )
})
afterEach(() => {
  vi.unstubAllGlobals()
  resetIncidentCenter()
})

describe('novel, chapter and statistics clients', () => {
  it('send each operation to its route with its body', async () => {
    await novelApi.listNovels()
    await novelApi.getNovel('书/1')
    await novelApi.getNovelSummary('书/1', { silentGlobalFeedback: true })
    await chapterApi.listChapterHeadings('n1', { params: { probe: 1 } })
    await novelApi.updateAutoApproveMode('n1', true)
    await chapterApi.getChapter('n1', 4)
    await chapterApi.updateChapter('n1', 4, { content: '正文' })
    await chapterApi.ensureChapter('n1', 5)
    await chapterApi.upsertChapterMicroBeats('n1', 5, [{ description: '拍' }])
    await chapterApi.updateGenerationHint('n1', 5, '提示')
    await chapterApi.saveChapterReview('n1', 5, 'approved', '')
    await chapterApi.reviewChapterAi('n1', 5, false)
    reply = { status: 204, body: '' }
    await expect(novelApi.deleteNovel('n1')).resolves.toBeUndefined()
    expect(calls.map((call) => `${call.method} ${call.url} ${JSON.stringify(call.body) ?? ''}`)).toEqual([
      'GET /api/v1/novels/ ',
      'GET /api/v1/novels/%E4%B9%A6%2F1 ',
      // The workbench's reads leave every chapter's text out, whatever else the caller asks.
      'GET /api/v1/novels/%E4%B9%A6%2F1?include_chapters=false ',
      'GET /api/v1/novels/n1/chapters?probe=1&include_content=false ',
      'PATCH /api/v1/novels/n1/auto-approve-mode {"auto_approve_mode":true}',
      'GET /api/v1/novels/n1/chapters/4 ',
      'PUT /api/v1/novels/n1/chapters/4 {"content":"正文"}',
      'POST /api/v1/novels/n1/chapters/5/ensure {"title":""}',
      'PUT /api/v1/novels/n1/chapters/5/micro-beats {"micro_beats":[{"description":"拍"}]}',
      'PATCH /api/v1/novels/n1/chapters/5/hint {"generation_hint":"提示"}',
      'PUT /api/v1/novels/n1/chapters/5/review {"status":"approved","memo":""}',
      'POST /api/v1/novels/n1/chapters/5/review-ai {"save":false}',
      'DELETE /api/v1/novels/n1 ',
    ])
  })

  it('gives nothing for an empty or null guardrail snapshot', async () => {
    reply = { status: 200, body: 'null' }
    await expect(chapterApi.getGuardrailSnapshot('n1', 2)).resolves.toBeUndefined()
    reply = { status: 200, body: '' }
    await expect(chapterApi.getGuardrailSnapshot('n1', 2)).resolves.toBeUndefined()
    reply = { status: 200, body: '{"passed":true,"overall_score":0.9}' }
    await expect(chapterApi.getGuardrailSnapshot('n1', 2)).resolves.toEqual({ passed: true, overall_score: 0.9 })
  })

  it('unwraps the global statistics and normalises book statistics', async () => {
    reply = { status: 200, body: '{"success":true,"data":{"total_books":1},"message":null}' }
    await expect(statsApi.getGlobal()).resolves.toEqual({ total_books: 1 })
    expect(calls[0]?.url).toBe('/api/stats/global')
    reply = { status: 200, body: '{"total_chapters":"12","title":"书"}' }
    const stats = await novelApi.getNovelStatistics('n1')
    expect(stats).toMatchObject({
      slug: 'n1',
      title: '书',
      total_chapters: 12,
      completed_chapters: 0,
      completion_rate: 0,
    })
    expect(calls[1]?.url).toBe('/api/v1/novels/n1/statistics')
  })
})

describe('normalizeNovelStatistics', () => {
  it('derives the rate from the counts when the answer has none, and reads alternative names', () => {
    const stats = normalizeNovelStatistics(
      { chapters_total: 10, chapters_completed: 4, average_chapter_length: '2500', last_activity: 't' },
      'n1',
    )
    expect(stats).toEqual({
      slug: 'n1',
      title: '',
      total_chapters: 10,
      completed_chapters: 4,
      planned_chapters: 10,
      total_words: 0,
      avg_chapter_words: 2500,
      completion_rate: 0.4,
      last_updated: 't',
    })
    expect(
      normalizeNovelStatistics({ total_chapters: 10, completed_chapters: 4, completion_rate: 'x' }, 'n1')
        .completion_rate,
    ).toBe(0)
    // The rate is over the planned chapters: one written chapter of a book planned for 100.
    expect(
      normalizeNovelStatistics({ total_chapters: 1, completed_chapters: 1, planned_chapters: 100 }, 'n1'),
    ).toMatchObject({
      planned_chapters: 100,
      completion_rate: 0.01,
    })
    // The book's target stays the denominator when more rows are stored than it plans (a long outline of drafts).
    const long = normalizeNovelStatistics(
      { total_chapters: 2000, completed_chapters: 0, planned_chapters: 100, completion_rate: 0 },
      'n1',
    )
    expect(completionFigures(long)).toEqual({ completed: 0, planned: 100, rate: 0 })
  })

  it('refuses an answer that is not an object', () => {
    expect(() => normalizeNovelStatistics([], 'n1')).toThrow('novel statistics: 响应不是 JSON 对象')
    expect(() => normalizeNovelStatistics('text', 'n1')).toThrow('novel statistics: 响应不是 JSON 对象')
  })
})

describe('model configuration and prompt library clients', () => {
  it('send each operation to its route with its body, keys encoded', async () => {
    await llmControlApi.getPanel()
    await llmControlApi.saveConfig({ profiles: [] })
    await llmControlApi.testProfile({ id: 'p1' })
    await llmControlApi.fetchModels({ protocol: 'openai', base_url: 'http://127.0.0.1:9', api_key: '' })
    await llmControlApi.fetchModels({ protocol: 'gemini', base_url: '', api_key: 'sk-a****6789', profile_id: 'p1' })
    await promptLibraryApi.plazaInit()
    await promptLibraryApi.getStats()
    await promptLibraryApi.getCategoriesInfo()
    await promptLibraryApi.listNodesByCategory()
    await promptLibraryApi.getNodeDetail('chapter/write')
    await promptLibraryApi.createNode({ node_key: 'k' })
    await promptLibraryApi.getNodeVersions('k')
    await promptLibraryApi.getVersionDetail('v 1')
    await promptLibraryApi.updateNode('k', { content: 't' })
    await promptLibraryApi.rollbackNode('k', 'v1')
    await promptLibraryApi.exportAll()
    await promptLibraryApi.importData({ nodes: [] })
    expect(calls.map((call) => `${call.method} ${call.url} ${JSON.stringify(call.body) ?? ''}`)).toEqual([
      'GET /api/v1/llm-control ',
      'PUT /api/v1/llm-control {"profiles":[]}',
      'POST /api/v1/llm-control/test {"id":"p1"}',
      'POST /api/v1/llm-control/models {"protocol":"openai","base_url":"http://127.0.0.1:9","api_key":""}',
      'POST /api/v1/llm-control/models {"protocol":"gemini","base_url":"","api_key":"sk-a****6789","profile_id":"p1"}',
      'GET /api/v1/llm-control/prompts/plaza-init ',
      'GET /api/v1/llm-control/prompts/stats ',
      'GET /api/v1/llm-control/prompts/categories-info ',
      'GET /api/v1/llm-control/prompts/by-category ',
      'GET /api/v1/llm-control/prompts/chapter%2Fwrite ',
      'POST /api/v1/llm-control/prompts/nodes {"node_key":"k"}',
      'GET /api/v1/llm-control/prompts/k/versions ',
      'GET /api/v1/llm-control/prompts/versions/v%201 ',
      'PUT /api/v1/llm-control/prompts/k {"content":"t"}',
      'POST /api/v1/llm-control/prompts/k/rollback/v1 ',
      'GET /api/v1/llm-control/prompts/export ',
      'POST /api/v1/llm-control/prompts/import {"nodes":[]}',
    ])
  })

  it.each([
    ['the model list', () => llmControlApi.fetchModels({ protocol: 'openai', base_url: '', api_key: '' }), 30000],
    ['the connection test', () => llmControlApi.testProfile({}), 120000],
  ])('gives up on %s after its own time-out', async (_, call, timeoutMs) => {
    vi.useFakeTimers()
    try {
      vi.stubGlobal(
        'fetch',
        vi.fn(
          (_url: string, init: RequestInit) =>
            new Promise((_resolve, reject) =>
              init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
            ),
        ),
      )
      const outcome = call().then(
        () => 'resolved',
        (error: { code?: string }) => error.code,
      )
      await vi.advanceTimersByTimeAsync(timeoutMs - 1)
      let settled = false
      void outcome.then(() => (settled = true))
      await vi.advanceTimersByTimeAsync(0)
      expect(settled).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      await expect(outcome).resolves.toBe('ECONNABORTED')
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('autopilot client', () => {
  it('goes around the main client: a backend that is gone rejects the call and files no incident', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => {
        throw new TypeError('Failed to fetch')
      }),
    )
    await expect(autopilotApi.start('n1', { max_auto_chapters: 1 })).rejects.toThrow('Failed to fetch')
    reply = { status: 404, body: '{"detail":"小说不存在或未加载"}' }
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response(reply.body, { status: reply.status })),
    )
    await expect(autopilotApi.getStatus('n1')).rejects.toMatchObject({
      status: 404,
      body: { detail: '小说不存在或未加载' },
    })
    expect(recentIncidents()).toEqual([])
  })
})
