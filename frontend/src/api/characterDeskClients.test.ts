import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetIncidentCenter } from '../incidents/incidentCenter'
import { castApi } from './castApi'
import { characterPsycheApi } from './characterPsycheApi'
import { memoryAtomApi } from './memoryAtomApi'
import { sandboxApi } from './sandboxApi'

let calls: Array<{ url: string; method: string; body: unknown }>

beforeEach(() => {
  calls = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({
        url,
        method: init.method ?? 'GET',
        body: init.body === undefined ? undefined : JSON.parse(String(init.body)),
      })
      return new Response('{}', { status: 200 })
    }),
  )
})
afterEach(() => {
  vi.unstubAllGlobals()
  resetIncidentCenter()
})

describe('character desk clients', () => {
  it('send each operation to its route with its body', async () => {
    await castApi.analyzeOutline('n1', 3)
    await castApi.scheduleAndPersist('n1', { chapter_number: 3, outline: '纲', mode: 'apply' })
    await memoryAtomApi.getCharacterProjection('n1', 'c/1')
    await memoryAtomApi.confirm('n1', 'a1')
    await memoryAtomApi.reject('n1', 'a1', '不对')
    await memoryAtomApi.promote('n1', 'a1')
    await memoryAtomApi.getChapterCandidates('n1', 4)
    await sandboxApi.getDialogueWhitelist('n1')
    await sandboxApi.getDialogueWhitelist('n1', 2, '林夜')
    await sandboxApi.getCharacterAnchor('n1', 'c1')
    await sandboxApi.patchCharacterAnchor('n1', 'c1', { verbal_tic: '罢了' })
    await sandboxApi.generateDialogue({ novel_id: 'n1', character_id: 'c1', scene_prompt: '雨夜' })
    await characterPsycheApi.list('n1')
    await characterPsycheApi.get('n1', '林夜')
    await characterPsycheApi.extractToBible('n1', '林夜')
    const seen = calls.map((call) => [call.method, call.url.replace(/^.*\/api\/v1/, ''), call.body])
    expect(seen).toEqual([
      ['POST', '/novels/n1/cast/schedule', { chapter_number: 3, outline: '', mode: 'suggest' }],
      ['POST', '/novels/n1/cast/schedule', { chapter_number: 3, outline: '纲', mode: 'apply' }],
      ['GET', '/novels/n1/characters/c%2F1/projection', undefined],
      ['POST', '/novels/n1/memory-atoms/a1/confirm', { note: '' }],
      ['POST', '/novels/n1/memory-atoms/a1/reject', { note: '不对' }],
      ['POST', '/novels/n1/memory-atoms/a1/promote', { note: '' }],
      ['GET', '/novels/n1/chapters/4/memory-candidates', undefined],
      ['GET', '/novels/n1/sandbox/dialogue-whitelist', undefined],
      ['GET', '/novels/n1/sandbox/dialogue-whitelist?chapter_number=2&speaker=%E6%9E%97%E5%A4%9C', undefined],
      ['GET', '/novels/n1/sandbox/character/c1/anchor', undefined],
      ['PATCH', '/novels/n1/sandbox/character/c1/anchor', { verbal_tic: '罢了' }],
      ['POST', '/novels/sandbox/generate-dialogue', { novel_id: 'n1', character_id: 'c1', scene_prompt: '雨夜' }],
      ['GET', '/novels/n1/character-psyches', undefined],
      ['GET', '/novels/n1/character-psyches/%E6%9E%97%E5%A4%9C', undefined],
      ['POST', '/novels/n1/character-psyches/%E6%9E%97%E5%A4%9C/extract', {}],
    ])
  })
})
