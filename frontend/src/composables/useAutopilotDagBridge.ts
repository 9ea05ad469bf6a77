/**
 * Lights the workflow graph's nodes while the autopilot writes: graph-stream events and the autopilot log's
 * sub-steps, stages and beats become node-status events, collapsed per node every 100 ms before the store sees
 * them. Connected only while the operations tab is active.
 */
import { getCurrentInstance, nextTick, onMounted, onScopeDispose, reactive, toRef, watch, type Ref } from 'vue'
import { dagApi } from '../api/dagApi'
import {
  BRIDGE_FLUSH_MS,
  BridgeQueue,
  collapseEvents,
  logFrameToEvents,
  retryDelayMs,
  type BridgeGraphView,
  type DagBridgeEvent,
  type LogFrame,
} from '../lib/dagCanvas'
import { useDagStore } from '../stores/dag'
import { useDagRunStore } from '../stores/dagRun'

type QueuedEvent = DagBridgeEvent | Record<string, unknown>

export interface DagBridgeCounters {
  received: number
  processed: number
  dropped: number
  batches: number
  averageBatch: number
  largestQueue: number
}

export function useAutopilotDagBridge(novelId: Ref<string | null | undefined>, active: Ref<boolean>) {
  const dag = useDagStore()
  const run = useDagRunStore()
  const counters = reactive<DagBridgeCounters>({
    received: 0,
    processed: 0,
    dropped: 0,
    batches: 0,
    averageBatch: 0,
    largestQueue: 0,
  })
  const queue = new BridgeQueue<QueuedEvent>()
  let flushTimer: ReturnType<typeof setTimeout> | null = null
  let retryTimer: ReturnType<typeof setTimeout> | null = null
  let retries = 0
  let started = false
  let typeLookup: { version: unknown; nodes: unknown; byType: Map<string, string> } | null = null

  function nodeOfType(nodeType: string): string | undefined {
    const graph = dag.dagDefinition
    if (!graph) return undefined
    if (!typeLookup || typeLookup.version !== graph.version || typeLookup.nodes !== graph.nodes) {
      const byType = new Map<string, string>()
      for (const node of graph.nodes) if (!byType.has(node.type)) byType.set(node.type, node.id)
      typeLookup = { version: graph.version, nodes: graph.nodes, byType }
    }
    return typeLookup.byType.get(nodeType)
  }

  function enqueue(event: QueuedEvent): void {
    counters.received += 1
    if (queue.push(event)) counters.dropped += 1
    counters.largestQueue = Math.max(counters.largestQueue, queue.size)
    if (!flushTimer) flushTimer = setTimeout(flush, BRIDGE_FLUSH_MS)
  }

  function flush(): void {
    if (flushTimer) {
      clearTimeout(flushTimer)
      flushTimer = null
    }
    const batch = collapseEvents(queue.drain() as Array<QueuedEvent & { type: string }>)
    if (!batch.length) return
    // The bench times a flush up to the redraw it causes; nothing sets this probe in the shipped page.
    const probe = (globalThis as { __vellumorDagBridgeProbe?: { flushes: number[] } }).__vellumorDagBridgeProbe
    const started = probe ? performance.now() : 0
    dag.handleSSEEvents(batch, (_event, failure) => console.error('[SSE] 处理事件失败:', failure))
    if (probe) void nextTick(() => probe.flushes.push(performance.now() - started))
    counters.processed += batch.length
    counters.batches += 1
    counters.averageBatch = counters.processed / counters.batches
  }

  const graphView = (id: string): BridgeGraphView => ({
    novelId: id,
    nodeOfType,
    runningNodes: () => {
      const out: Array<{ id: string; duration_ms?: number }> = []
      for (const [nodeId, state] of dag.nodeStates)
        if (state.status === 'running') out.push({ id: nodeId, duration_ms: state.duration_ms })
      return out
    },
    enabledNodeIds: () => (dag.dagDefinition?.nodes ?? []).filter((node) => node.enabled).map((node) => node.id),
    now: () => new Date().toISOString(),
  })

  function onLogFrame(frame: LogFrame): void {
    const id = novelId.value
    if (!id) return
    for (const event of logFrameToEvents(frame, graphView(id))) enqueue(event)
  }

  async function reconcile(): Promise<void> {
    const id = novelId.value
    const graph = dag.dagDefinition
    if (!id || !graph) return
    try {
      const answer = await dagApi.getStatus(id)
      if (id !== novelId.value) return
      const states = answer?.node_states ?? {}
      const now = new Date().toISOString()
      for (const node of graph.nodes) {
        const state = states[node.id]
        if (state?.status)
          enqueue({ type: 'node_status_change', novel_id: id, node_id: node.id, status: state.status, timestamp: now })
      }
    } catch {
      // The next stream event or reconcile brings the states; a failed read changes nothing.
    }
  }

  function connect(id: string): void {
    run.connectSSE(id)
    run.connectAutopilotLog(id, onLogFrame)
    void reconcile()
  }

  function stop(): void {
    if (retryTimer) {
      clearTimeout(retryTimer)
      retryTimer = null
    }
    run.disconnectSSE()
    run.disconnectAutopilotLog()
    started = false
  }

  function start(): void {
    const id = novelId.value
    if (!active.value || !id) return
    started = true
    connect(id)
  }

  const removers = [
    run.onNodeStatusChange(enqueue),
    run.onNodeOutput(enqueue),
    run.onEdgeFlow(enqueue),
    run.onRunComplete(() => {
      flush()
      dag.resetNodeStates()
    }),
  ]

  watch(novelId, (id, previous) => {
    if (id === previous) return
    flush()
    stop()
    if (id && active.value) {
      retries = 0
      start()
    }
  })

  watch(active, (isActive) => {
    flush()
    if (isActive) {
      retries = 0
      start()
    } else {
      stop()
    }
  })

  watch(
    () => dag.dagDefinition?.version,
    () => {
      if (started) void reconcile()
    },
  )

  watch(
    () => run.sseConnected,
    (connected) => {
      if (connected) {
        retries = 0
        return
      }
      if (!started || !active.value || run.runStatus !== 'running' || retryTimer) return
      retries += 1
      retryTimer = setTimeout(() => {
        retryTimer = null
        const id = novelId.value
        if (started && active.value && id) connect(id)
      }, retryDelayMs(retries))
    },
  )

  if (getCurrentInstance()) onMounted(start)
  else start()
  onScopeDispose(() => {
    flush()
    stop()
    for (const remove of removers) remove()
  })

  return { sseConnected: toRef(run, 'sseConnected'), sseError: toRef(run, 'sseError'), counters, flush }
}
