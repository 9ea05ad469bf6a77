import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const api = vi.hoisted(() => ({
  getDAG: vi.fn(),
  toggleNode: vi.fn(),
  getStatus: vi.fn(),
  listNodeTypes: vi.fn(),
  getRegistryLinkage: vi.fn(),
  getNodePromptLive: vi.fn(),
  openEvents: vi.fn(() => ({ close: () => undefined })),
}))
vi.mock('../api/dagApi', () => ({ dagApi: api }))

import { useDagStore } from './dag'
import { useDagRunStore } from './dagRun'

const node = (id: string, type: string, enabled = true) => ({
  id,
  type,
  label: id,
  enabled,
  position: { x: 0, y: 0 },
  config: {},
})
const graph = (version = 2) => ({
  version,
  nodes: [node('bp', 'ctx_blueprint'), node('odd', 'ctx_missing'), node('w', 'exec_writer', false)],
  edges: [{ id: 'e1', source: 'bp', target: 'w', condition: 'on_success', source_port: '', target_port: 'x' }],
})
const types = { types: { ctx_blueprint: { node_type: 'ctx_blueprint' }, exec_writer: { node_type: 'exec_writer' } } }
const httpFailure = (status: number, body: Record<string, unknown>) =>
  Object.assign(new Error('Request failed'), { response: { status, data: body } })

/** A promise the test settles by hand, to answer requests out of order. */
function deferred<T>() {
  let resolve!: (value: T) => void
  const promise = new Promise<T>((done) => (resolve = done))
  return { promise, resolve }
}

beforeEach(() => {
  setActivePinia(createPinia())
  for (const fn of Object.values(api)) fn.mockReset()
})

describe('dag store hydration', () => {
  it('computes registry gaps locally when the linkage fails, and warns', async () => {
    api.getDAG.mockResolvedValue(graph())
    api.listNodeTypes.mockResolvedValue(types)
    api.getRegistryLinkage.mockRejectedValue(httpFailure(500, {}))
    const dag = useDagStore()
    await dag.hydrateDagForNovel('n1')
    expect(dag.registryLinkageFailed).toBe(true)
    expect(dag.registryGaps).toEqual([{ node_id: 'odd', node_type: 'ctx_missing' }])
    expect(dag.canvasNodes.map((item) => [item.id, item.type, item.data.registryMissing])).toEqual([
      ['bp', 'dagCustom', false],
      ['odd', 'dagCustom', true],
      ['w', 'dagCustom', false],
    ])
    expect(dag.dagStats).toMatchObject({ total: 3, enabled: 2, version: 2 })
    expect(dag.canvasEdges[0]).toMatchObject({
      targetHandle: 'x',
      data: { condition: 'on_success', isActive: false },
      style: { strokeDasharray: '5 5' },
    })
    expect(dag.canvasEdges[0]).not.toHaveProperty('sourceHandle')
  })

  it("names the backend's reason when the graph fails, else its fallback", async () => {
    api.listNodeTypes.mockResolvedValue(types)
    api.getRegistryLinkage.mockResolvedValue({ registry_gaps: { complete: true, missing: [] } })
    const dag = useDagStore()
    for (const [failure, text] of [
      [httpFailure(500, { detail: '图定义读取失败' }), '图定义读取失败'],
      [httpFailure(422, { message: '参数错误' }), '参数错误'],
      [new Error('Network Error'), '加载 DAG 失败'],
    ] as const) {
      api.getDAG.mockRejectedValueOnce(failure)
      await dag.hydrateDagForNovel('n1')
      expect([dag.dagDefinition, dag.error, dag.isLoading]).toEqual([null, text, false])
    }
  })

  it('drops a late hydration of the book shown before', async () => {
    const first = deferred<unknown>()
    api.getDAG.mockReturnValueOnce(first.promise).mockResolvedValueOnce(graph(7))
    api.listNodeTypes.mockResolvedValue(types)
    api.getRegistryLinkage.mockResolvedValue({})
    const dag = useDagStore()
    const older = dag.hydrateDagForNovel('old')
    await dag.hydrateDagForNovel('new')
    first.resolve(graph(3))
    await older
    expect(dag.dagDefinition?.version).toBe(7)
  })

  it('drops a live prompt answered after another node was asked for', async () => {
    const slow = deferred<unknown>()
    api.getDAG.mockResolvedValue(graph())
    api.listNodeTypes.mockResolvedValue(types)
    api.getRegistryLinkage.mockResolvedValue({})
    api.getNodePromptLive.mockReturnValueOnce(slow.promise).mockResolvedValueOnce({ node_id: 'w', source: 'library' })
    const dag = useDagStore()
    await dag.hydrateDagForNovel('n1')
    const first = dag.loadNodePromptLive('n1', 'bp')
    await dag.loadNodePromptLive('n1', 'w')
    slow.resolve({ node_id: 'bp', source: 'config' })
    expect(await first).toBeNull()
    expect(Object.keys(dag.livePrompts)).toEqual(['w'])
  })
})

describe('dag store events and toggles', () => {
  it("keeps a node's earlier metrics and duration across status events, and redraws only that node", async () => {
    api.getDAG.mockResolvedValue(graph())
    api.listNodeTypes.mockResolvedValue(types)
    api.getRegistryLinkage.mockResolvedValue({})
    const dag = useDagStore()
    await dag.hydrateDagForNovel('n1')
    const before = dag.canvasNodes.map((item) => item.data)
    dag.handleSSEEvent({
      type: 'node_output',
      node_id: 'bp',
      outputs: { a: 1 },
      duration_ms: 1500,
      metrics: { drift_score: 0.3 },
    })
    dag.handleSSEEvent({ type: 'node_status_change', node_id: 'bp', status: 'running', metrics: { progress: 0.9 } })
    expect(dag.nodeStates.get('bp')).toEqual({
      node_id: 'bp',
      status: 'running',
      error: null,
      duration_ms: 1500,
      outputs: { a: 1 },
      metrics: { drift_score: 0.3 },
      progress: 1,
    })
    const after = dag.canvasNodes.map((item) => item.data)
    expect(after.map((data, index) => data === before[index])).toEqual([false, true, true])
    expect(dag.dagStats.running).toBe(1)
    dag.handleSSEEvent({ type: 'edge_data_flow', source_node: 'bp', target_node: 'w', port: 'x' })
    expect(dag.canvasEdges[0]).toMatchObject({ animated: true, data: { isActive: true } })
  })

  it("reports a refused toggle with the backend's reason and keeps the node as it was", async () => {
    api.getDAG.mockResolvedValue(graph())
    api.listNodeTypes.mockResolvedValue(types)
    api.getRegistryLinkage.mockResolvedValue({})
    const dag = useDagStore()
    await dag.hydrateDagForNovel('n1')
    api.toggleNode.mockRejectedValueOnce(httpFailure(400, { detail: "节点 'exec_writer' 不允许禁用" }))
    expect(await dag.toggleNode('n1', 'w')).toBe(false)
    expect(dag.error).toBe("节点 'exec_writer' 不允许禁用")
    expect(dag.dagDefinition?.nodes.find((item) => item.id === 'w')?.enabled).toBe(false)
    const switched = graph()
    switched.nodes[2]!.enabled = true
    api.toggleNode.mockResolvedValueOnce(switched)
    expect(await dag.toggleNode('n1', 'w')).toBe(true)
    expect(dag.dagStats.enabled).toBe(3)
  })
})

describe('dagRun store', () => {
  it('turns a running run complete when its last running node succeeds and the others are finished', async () => {
    api.getStatus.mockResolvedValue({
      node_states: { a: { status: 'running' }, b: { status: 'bypassed' }, c: { status: 'success' } },
    })
    const run = useDagRunStore()
    await run.fetchStatus('n1')
    expect(run.runStatus).toBe('running')
    const seen: unknown[] = []
    const remove = run.onNodeStatusChange((event) => seen.push(event.node_id))
    run.dispatchStreamEvent({ type: 'node_status_change', node_id: 'a', status: 'success' })
    expect(run.runStatus).toBe('completed')
    remove()
    run.dispatchStreamEvent({ type: 'node_status_change', node_id: 'a', status: 'error' })
    expect(seen).toEqual(['a'])
  })

  it('keeps running while another node is still going, and counts failed status reads as nothing', async () => {
    api.getStatus.mockResolvedValueOnce({ node_states: { a: { status: 'running' }, b: { status: 'pending' } } })
    const run = useDagRunStore()
    await run.fetchStatus('n1')
    run.dispatchStreamEvent({ type: 'node_status_change', node_id: 'a', status: 'success' })
    expect(run.runStatus).toBe('running')
    api.getStatus.mockRejectedValueOnce(new Error('down'))
    await run.fetchStatus('n1')
    expect(run.runStatus).toBe('running')
    api.getStatus.mockResolvedValueOnce({ node_states: { a: { status: 'success' } } })
    await run.fetchStatus('n1')
    expect(run.runStatus).toBe('idle')
  })

  it('records run completions, newest first, and tells the listeners', () => {
    const run = useDagRunStore()
    const listener = vi.fn()
    const remove = run.onRunComplete(listener)
    run.dispatchStreamEvent({ type: 'dag_run_complete', status: 'failed' })
    run.dispatchStreamEvent({ type: 'dag_run_complete', status: 'completed', id: 2 })
    expect([run.runStatus, run.history.length, run.lastResult?.id, listener.mock.calls.length]).toEqual([
      'completed',
      2,
      2,
      2,
    ])
    remove()
    run.dispatchStreamEvent({ type: 'dag_run_complete', status: 'completed' })
    expect(listener).toHaveBeenCalledTimes(2)
  })
})
