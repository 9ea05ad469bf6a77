import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { recentIncidents, resetIncidentCenter } from '../../../incidents/incidentCenter'
import { readOrCreateBible } from './loadBible'

let calls: string[]
let replies: Array<{ status: number; body: unknown }>

beforeEach(() => {
  calls = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push(`${init.method ?? 'GET'} ${url}${init.body ? ` ${String(init.body)}` : ''}`)
      const reply = replies.shift() ?? { status: 500, body: { detail: 'unexpected' } }
      return new Response(JSON.stringify(reply.body), { status: reply.status })
    }),
  )
})
afterEach(() => {
  vi.unstubAllGlobals()
  resetIncidentCenter()
})

describe('reading the bible for the panel', () => {
  it('creates "bible-{slug}" when the book has none and reads it again', async () => {
    replies = [
      { status: 404, body: { detail: "Bible with id 'for novel n1' not found" } },
      { status: 201, body: { id: 'bible-n1' } },
      { status: 200, body: { id: 'bible-n1', characters: [] } },
    ]
    expect(await readOrCreateBible('n1')).toEqual({ id: 'bible-n1', characters: [] })
    expect(calls).toEqual([
      'GET /api/v1/bible/novels/n1/bible',
      'POST /api/v1/bible/novels/n1/bible {"bible_id":"bible-n1","novel_id":"n1"}',
      'GET /api/v1/bible/novels/n1/bible',
    ])
  })

  it('yields an empty bible when the creation fails, and passes other read failures on', async () => {
    replies = [
      { status: 404, body: {} },
      { status: 500, body: { detail: '写入失败' } },
    ]
    expect(await readOrCreateBible('n1')).toEqual({
      characters: [],
      world_settings: [],
      locations: [],
      timeline_notes: [],
      style_notes: [],
    })
    // The panel's own toast reports it; no incident notification besides.
    expect(recentIncidents()).toEqual([])
    replies = [{ status: 500, body: { detail: '数据库忙' } }]
    await expect(readOrCreateBible('n1')).rejects.toMatchObject({ response: { status: 500 } })
    expect(calls).toHaveLength(3)
  })
})
