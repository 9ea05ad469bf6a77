import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetIncidentCenter } from '../incidents/incidentCenter'
import { chroniclesApi, snapshotApi, worldlineApi } from './worldlineApi'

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

describe('worldline, snapshot and chronicle clients', () => {
  it('send each operation to its route', async () => {
    await worldlineApi.getGraph('n 1')
    await worldlineApi.createCheckpoint('n1', { trigger_type: 'MANUAL', name: '手动存档' })
    await worldlineApi.checkout('n1', 'cp/1')
    await worldlineApi.hardReset('n1', 'cp1')
    await worldlineApi.deleteCheckpoint('n1', 'cp1')
    await worldlineApi.createBranch('n1', { name: 'alt', from_checkpoint_id: 'cp1' })
    await worldlineApi.mergeBranch('n1', 'b1', { target_branch_name: 'main', name: 'alt 汇入主线' })
    await snapshotApi.create('n1', { trigger_type: 'MANUAL', name: '快照' })
    await snapshotApi.get('n1', 's1')
    await snapshotApi.rollback('n1', 's1')
    await chroniclesApi.get('n1')
    expect(calls.map((call) => `${call.method} ${call.url} ${JSON.stringify(call.body) ?? ''}`)).toEqual([
      'GET /api/v1/novels/n%201/worldline/graph ',
      'POST /api/v1/novels/n1/worldline/checkpoints {"trigger_type":"MANUAL","name":"手动存档"}',
      'POST /api/v1/novels/n1/worldline/checkpoints/cp%2F1/checkout {}',
      'POST /api/v1/novels/n1/worldline/checkpoints/cp1/hard-reset {}',
      'DELETE /api/v1/novels/n1/worldline/checkpoints/cp1 ',
      'POST /api/v1/novels/n1/worldline/branches {"name":"alt","from_checkpoint_id":"cp1"}',
      'POST /api/v1/novels/n1/worldline/branches/b1/merge {"target_branch_name":"main","name":"alt 汇入主线"}',
      'POST /api/v1/novels/n1/snapshots {"trigger_type":"MANUAL","name":"快照"}',
      'GET /api/v1/novels/n1/snapshots/s1 ',
      'POST /api/v1/novels/n1/snapshots/s1/rollback {}',
      'GET /api/v1/novels/n1/chronicles ',
    ])
  })
})
