import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetIncidentCenter } from '../incidents/incidentCenter'
import { writerBlockApi } from './writerBlockApi'

let calls: Array<{ url: string; method: string; body: unknown }>

beforeEach(() => {
  calls = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, method: init.method ?? 'GET', body: JSON.parse(String(init.body)) })
      return new Response(
        JSON.stringify({ diagnosis: '平', tension_level: 'low', missing_elements: [], suggestions: [] }),
        { status: 200 },
      )
    }),
  )
})
afterEach(() => {
  vi.unstubAllGlobals()
  resetIncidentCenter()
})

describe('writerBlockApi', () => {
  it('posts the slingshot to the novel whose id it encodes', async () => {
    const answer = await writerBlockApi.tensionSlingshot('书/1', { novel_id: '书/1', chapter_number: 2 })
    expect(answer.tension_level).toBe('low')
    expect(calls).toEqual([
      {
        url: expect.stringContaining('/novels/%E4%B9%A6%2F1/writer-block/tension-slingshot'),
        method: 'POST',
        body: { novel_id: '书/1', chapter_number: 2 },
      },
    ])
  })
})
