import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { recentIncidents, resetIncidentCenter } from '../incidents/incidentCenter'
import { BIBLE_LONG_TIMEOUT_MS, bibleApi } from './bibleApi'
import { castApi } from './castApi'
import { knowledgeApi } from './knowledgeApi'
import { knowledgeGraphApi } from './knowledgeGraphApi'
import { worldbuildingApi } from './storyGeneration'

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
      return new Response(reply.body, { status: reply.status })
    }),
  )
})
afterEach(() => {
  vi.unstubAllGlobals()
  resetIncidentCenter()
})

const sent = () => calls.map((call) => `${call.method} ${call.url} ${JSON.stringify(call.body) ?? ''}`)

describe('story bible, cast, knowledge graph and worldbuilding clients', () => {
  it('send each operation to its route with its body', async () => {
    await castApi.getCast('n1')
    await castApi.searchCast('n1', '林 舟')
    await castApi.getCastCoverage('n1')
    await bibleApi.getBible('n1')
    await knowledgeApi.generateKnowledge('n1')
    await knowledgeGraphApi.getChapterInferenceEvidence('n1', 3)
    await knowledgeGraphApi.revokeChapterInference('n1', 3)
    await knowledgeGraphApi.revokeInferredTriple('n1', 't/1')
    await knowledgeGraphApi.inferNovel('n1')
    await knowledgeGraphApi.getTriples('n1')
    await knowledgeGraphApi.getTriples('n1', 'manual')
    await knowledgeGraphApi.confirmTriple('n1', 't1')
    await knowledgeGraphApi.starTriple('n1', 't1', false)
    await knowledgeGraphApi.deleteTriple('n1', 't1')
    await knowledgeGraphApi.getStatistics('n1')
    await worldbuildingApi.getWorldbuilding('n1')
    await worldbuildingApi.updateWorldbuilding('n1', { society: { politics: '议会' } })
    expect(sent()).toEqual([
      'GET /api/v1/novels/n1/cast ',
      'GET /api/v1/novels/n1/cast/search?q=%E6%9E%97+%E8%88%9F ',
      'GET /api/v1/novels/n1/cast/coverage ',
      'GET /api/v1/bible/novels/n1/bible ',
      'POST /api/v1/novels/n1/knowledge/generate {}',
      'GET /api/v1/knowledge-graph/novels/n1/chapters/by-number/3/inference-evidence ',
      'DELETE /api/v1/knowledge-graph/novels/n1/chapters/by-number/3/inference ',
      'DELETE /api/v1/knowledge-graph/novels/n1/inferred-triples/t%2F1 ',
      'POST /api/v1/knowledge-graph/novels/n1/infer {}',
      'GET /api/v1/knowledge-graph/novels/n1/triples?min_confidence=0 ',
      'GET /api/v1/knowledge-graph/novels/n1/triples?source_type=manual&min_confidence=0 ',
      'POST /api/v1/knowledge-graph/triples/t1/confirm?novel_id=n1 {}',
      'PATCH /api/v1/knowledge-graph/novels/n1/triples/t1/star {"starred":false}',
      'DELETE /api/v1/knowledge-graph/triples/t1?novel_id=n1 ',
      'GET /api/v1/knowledge-graph/novels/n1/statistics ',
      'GET /api/v1/novels/n1/worldbuilding ',
      'PUT /api/v1/novels/n1/worldbuilding {"society":{"politics":"议会"}}',
    ])
  })

  it('send the bible operations to their routes, the generation with its stage and the long time-out', async () => {
    await bibleApi.createBible('n 1', 'bible-n 1')
    await bibleApi.listCharacters('n1')
    await bibleApi.updateBible('n1', {
      characters: [],
      world_settings: [],
      locations: [],
      timeline_notes: [],
      style_notes: [],
    })
    await bibleApi.generateBible('n1')
    await bibleApi.generateBible('n1', 'locations')
    expect(sent()).toEqual([
      'POST /api/v1/bible/novels/n%201/bible {"bible_id":"bible-n 1","novel_id":"n 1"}',
      'GET /api/v1/bible/novels/n1/bible/characters ',
      'PUT /api/v1/bible/novels/n1/bible {"characters":[],"world_settings":[],"locations":[],"timeline_notes":[],"style_notes":[]}',
      'POST /api/v1/bible/novels/n1/generate?stage=all {}',
      'POST /api/v1/bible/novels/n1/generate?stage=locations {}',
    ])
    expect(BIBLE_LONG_TIMEOUT_MS).toBe(400000)
  })

  it('keeps a failed worldbuilding read out of the incidents, but not a failed save', async () => {
    reply = { status: 500, body: '{"detail":"坏了"}' }
    await expect(worldbuildingApi.getWorldbuilding('n1')).rejects.toBeTruthy()
    expect(recentIncidents()).toEqual([])
    await expect(worldbuildingApi.updateWorldbuilding('n1', {})).rejects.toBeTruthy()
    expect(recentIncidents()).toHaveLength(1)
  })
})
