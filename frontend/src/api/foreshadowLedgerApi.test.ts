import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetIncidentCenter } from '../incidents/incidentCenter'
import { chapterElementApi } from './chapterElementApi'
import { foreshadowLedgerApi } from './foreshadowLedgerApi'

let calls: string[]
let status = 200

beforeEach(() => {
  calls = []
  status = 200
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push(`${init.method ?? 'GET'} ${url} ${init.body === undefined ? '' : String(init.body)}`.trim())
      return new Response(status === 204 ? null : '[]', { status })
    }),
  )
})
afterEach(() => {
  vi.unstubAllGlobals()
  resetIncidentCenter()
})

describe('foreshadow ledger and chapter element clients', () => {
  it('send each operation to its route, ids encoded', async () => {
    await foreshadowLedgerApi.list('书/1')
    await foreshadowLedgerApi.list('n1', 'pending')
    await foreshadowLedgerApi.create('n1', {
      entry_id: 'fsw-1',
      chapter: 2,
      character_id: '林舟',
      question: '为何？',
      importance: 'high',
    })
    await foreshadowLedgerApi.update('n1', 'fsw/1', { is_priority_for_chapter: true })
    await foreshadowLedgerApi.markConsumed('n1', 'fsw-1', 9)
    await chapterElementApi.getElements('n1', 'node 8', 'character')
    status = 204
    await foreshadowLedgerApi.remove('n1', 'fsw-1')
    expect(calls).toEqual([
      'GET /api/v1/novels/%E4%B9%A6%2F1/foreshadow-ledger',
      'GET /api/v1/novels/n1/foreshadow-ledger?status=pending',
      'POST /api/v1/novels/n1/foreshadow-ledger {"entry_id":"fsw-1","chapter":2,"character_id":"林舟","question":"为何？","importance":"high"}',
      'PUT /api/v1/novels/n1/foreshadow-ledger/fsw%2F1 {"is_priority_for_chapter":true}',
      'PUT /api/v1/novels/n1/foreshadow-ledger/fsw-1 {"status":"consumed","consumed_at_chapter":9}',
      'GET /api/v1/chapters/node%208/elements?element_type=character&novel_id=n1',
      'DELETE /api/v1/novels/n1/foreshadow-ledger/fsw-1',
    ])
  })
})
