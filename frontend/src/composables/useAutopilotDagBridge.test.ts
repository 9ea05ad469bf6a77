import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'

const api = vi.hoisted(() => ({
  getDAG: vi.fn(),
  toggleNode: vi.fn(),
  getStatus: vi.fn(),
  listNodeTypes: vi.fn(),
  getRegistryLinkage: vi.fn(),
  getNodePromptLive: vi.fn(),
  openEvents: vi.fn(),
}))
vi.mock('../api/dagApi', () => ({ dagApi: api }))

import { openEventStream } from '../api/http/eventStream'
import { stubEventStreams } from '../lib/testing/fakeEventStreams'

import { useDagStore } from '../stores/dag'
import { useDagRunStore } from '../stores/dagRun'
import { useAutopilotDagBridge } from './useAutopilotDagBridge'

const node = (id: string, type: string, enabled = true) => ({ id, type, label: id, enabled, position: { x: 0, y: 0 } })
let streams: ReturnType<typeof stubEventStreams>
const open = (part: string) => streams.open(part)

async function startBridge() {
  const dag = useDagStore()
  const run = useDagRunStore()
  dag.dagDefinition = {
    version: 2,
    nodes: [
      node('bp', 'ctx_blueprint'),
      node('w', 'exec_writer'),
      node('t', 'val_tension'),
      node('off', 'val_style', false),
    ],
    edges: [],
  }
  const novelId = ref('n1')
  const active = ref(false)
  const scope = effectScope()
  const bridge = scope.run(() => useAutopilotDagBridge(novelId, active))!
  active.value = true
  await nextTick()
  await vi.advanceTimersByTimeAsync(0)
  return { dag, run, bridge, novelId, active, scope }
}

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
  streams = stubEventStreams()
  for (const fn of Object.values(api)) fn.mockReset()
  api.openEvents.mockImplementation((id: string, handlers) =>
    openEventStream(`/api/v1/dag/events?novel_id=${id}`, handlers),
  )
  api.getStatus.mockResolvedValue({ node_states: {} })
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('useAutopilotDagBridge', () => {
  it('connects both streams only while active, and hands five quick events for one node over as one, the last', async () => {
    const { dag, run, bridge, active, scope } = await startBridge()
    expect(open('/dag/events')).toHaveLength(1)
    expect(open('/log-stream')).toHaveLength(1)
    const spy = vi.spyOn(dag, 'handleSSEEvents')
    for (const status of ['pending', 'running', 'warning', 'error', 'success'])
      run.dispatchStreamEvent({ type: 'node_status_change', node_id: 'bp', status })
    vi.advanceTimersByTime(99)
    expect(spy).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(spy).toHaveBeenCalledTimes(1)
    expect(spy.mock.calls[0]![0]).toEqual([{ type: 'node_status_change', node_id: 'bp', status: 'success' }])
    expect(bridge.counters).toMatchObject({ received: 5, processed: 1, batches: 1, largestQueue: 5 })
    active.value = false
    await nextTick()
    expect(open('/dag/events')).toHaveLength(0)
    expect(open('/log-stream')).toHaveLength(0)
    scope.stop()
  })

  it('lights nodes from the autopilot log: a sub-step, then the book completed', async () => {
    const { dag, scope } = await startBridge()
    const log = open('/log-stream')[0]!
    log.send(JSON.stringify({ type: 'heartbeat' }))
    log.send(JSON.stringify({ type: 'progress', metadata: { writing_substep: 'audit_tension', stage: 'auditing' } }))
    await vi.advanceTimersByTimeAsync(100)
    expect(dag.nodeStates.get('t')?.status).toBe('running')
    log.send(JSON.stringify({ type: 'stage', meta: { current_stage: 'completed' } }))
    await vi.advanceTimersByTimeAsync(100)
    expect([...dag.nodeStates].map(([id, state]) => [id, state.status])).toEqual([
      ['t', 'success'],
      ['bp', 'success'],
      ['w', 'success'],
    ])
    scope.stop()
  })

  it('reconnects a dropped graph stream after 1 s while a run goes on, and leaves it closed otherwise', async () => {
    api.getStatus.mockResolvedValue({ node_states: { w: { status: 'running' } } })
    const { run, scope } = await startBridge()
    await run.fetchStatus('n1')
    await vi.advanceTimersByTimeAsync(0)
    expect(run.runStatus).toBe('running')
    open('/dag/events')[0]!.end()
    await vi.advanceTimersByTimeAsync(0)
    expect(run.sseConnected).toBe(false)
    await vi.advanceTimersByTimeAsync(1000)
    expect(open('/dag/events')).toHaveLength(1)

    api.getStatus.mockResolvedValue({ node_states: {} })
    await run.fetchStatus('n1')
    expect(run.runStatus).toBe('idle')
    open('/dag/events')[0]!.end()
    await vi.advanceTimersByTimeAsync(60000)
    expect(streams.opened.filter((stream) => stream.url.includes('/dag/events'))).toHaveLength(2)
    scope.stop()
  })

  it('clears every node state when a run completes', async () => {
    const { dag, run, scope } = await startBridge()
    run.dispatchStreamEvent({ type: 'node_status_change', node_id: 'w', status: 'running' })
    vi.advanceTimersByTime(100)
    expect(dag.nodeStates.size).toBe(1)
    run.dispatchStreamEvent({ type: 'dag_run_complete', status: 'completed' })
    expect(dag.nodeStates.size).toBe(0)
    scope.stop()
  })
})

describe('the autopilot log stream', () => {
  it('comes back 3 s after the server drops it, and stays away after a refusal or a disconnect', async () => {
    const run = useDagRunStore()
    const frames: unknown[] = []
    run.connectAutopilotLog('n1', (frame) => frames.push(frame))
    await vi.advanceTimersByTimeAsync(0)
    open('/log-stream')[0]!.end()
    await vi.advanceTimersByTimeAsync(2999)
    expect(open('/log-stream')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    const again = open('/log-stream')
    expect(again).toHaveLength(1)
    again[0]!.send(JSON.stringify({ type: 'log', message: '第 3 章审计完成' }))
    await vi.advanceTimersByTimeAsync(0)
    expect(frames).toEqual([{ type: 'log', message: '第 3 章审计完成', metadata: {} }])

    run.disconnectAutopilotLog()
    expect(open('/log-stream')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(streams.opened).toHaveLength(2)

    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{"detail":"小说不存在"}', { status: 404 })),
    )
    run.connectAutopilotLog('n1', () => undefined)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(fetch).toHaveBeenCalledTimes(1)
  })
})
