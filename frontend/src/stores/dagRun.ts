/** The graph's run status, its event stream and the autopilot's log stream, with listeners for each event kind. */
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { autopilotApi } from '../api/autopilotApi'
import { dagApi } from '../api/dagApi'
import type { OpenEventStream } from '../api/http/eventStream'
import type { LogFrame } from '../lib/dagCanvas'

export type DagRunStatus = 'idle' | 'running' | 'completed' | 'error'
export type DagStreamEvent = Record<string, unknown>
type Listener = (event: DagStreamEvent) => void

const FINISHED = new Set(['success', 'error', 'bypassed', 'disabled', 'completed'])
const RECONNECT_MS = 3000
// The log stream comes back by itself after a drop, as an event source's own retry brought it back.
const LOG_RECONNECT_MS = 3000
const HISTORY_LIMIT = 20
const STREAM_EVENTS: ReadonlySet<string> = new Set([
  'node_status_change',
  'node_output',
  'edge_data_flow',
  'dag_run_complete',
])

function parse(data: unknown): DagStreamEvent | undefined {
  if (typeof data !== 'string') return undefined
  try {
    const value: unknown = JSON.parse(data)
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as DagStreamEvent) : undefined
  } catch {
    return undefined
  }
}

export const useDagRunStore = defineStore('dagRun', () => {
  const runStatus = ref<DagRunStatus>('idle')
  const nodeStates = ref<Record<string, { status: string; enabled?: boolean }>>({})
  const sseConnected = ref(false)
  const sseError = ref<string | null>(null)
  const lastResult = ref<DagStreamEvent | null>(null)
  const history = ref<DagStreamEvent[]>([])
  const isRunning = computed(() => runStatus.value === 'running')

  const listeners = {
    status: new Set<Listener>(),
    output: new Set<Listener>(),
    flow: new Set<Listener>(),
    complete: new Set<Listener>(),
  }
  const register = (set: Set<Listener>, listener: Listener) => {
    set.add(listener)
    return () => void set.delete(listener)
  }
  const emit = (set: Set<Listener>, event: DagStreamEvent) => {
    for (const listener of [...set]) listener(event)
  }

  let source: OpenEventStream | null = null
  let reconnectTimer: ReturnType<typeof setTimeout> | null = null
  let logSource: OpenEventStream | null = null
  let logReconnectTimer: ReturnType<typeof setTimeout> | null = null
  let logCallback: ((frame: LogFrame) => void) | null = null
  let statusTicket = 0

  async function fetchStatus(novelId: string): Promise<void> {
    const ticket = ++statusTicket
    try {
      const answer = await dagApi.getStatus(novelId)
      if (ticket !== statusTicket) return
      const states = answer?.node_states ?? {}
      nodeStates.value = { ...states }
      const busy = Object.values(states).some((state) => state?.status === 'running' || state?.status === 'pending')
      if (busy && runStatus.value !== 'running') runStatus.value = 'running'
      else if (!busy && runStatus.value === 'running') runStatus.value = 'idle'
    } catch {
      // A failed read leaves the last known state; the next read or event corrects it.
    }
  }

  function applyNodeStatus(event: DagStreamEvent): void {
    const nodeId = event.node_id
    const status = event.status
    if (typeof nodeId === 'string' && typeof status === 'string') {
      const current = nodeStates.value[nodeId] ?? { status: 'idle', enabled: true }
      nodeStates.value = { ...nodeStates.value, [nodeId]: { ...current, status } }
      if (
        (status === 'success' || status === 'error') &&
        runStatus.value === 'running' &&
        Object.values(nodeStates.value).every((state) => FINISHED.has(state.status))
      ) {
        runStatus.value = 'completed'
      }
    }
    emit(listeners.status, event)
  }

  function applyRunComplete(event: DagStreamEvent): void {
    runStatus.value = event.status === 'completed' ? 'completed' : 'error'
    lastResult.value = event
    history.value = [event, ...history.value].slice(0, HISTORY_LIMIT)
    emit(listeners.complete, event)
  }

  function dispatch(type: unknown, event: DagStreamEvent): void {
    switch (type) {
      case 'node_status_change':
        return applyNodeStatus(event)
      case 'node_output':
        return emit(listeners.output, event)
      case 'edge_data_flow':
        return emit(listeners.flow, event)
      case 'dag_run_complete':
        return applyRunComplete(event)
    }
  }

  function scheduleReconnect(novelId: string): void {
    if (reconnectTimer) return
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null
      // A stream that drops while nothing runs stays closed until a view connects again.
      if (runStatus.value === 'running') connectSSE(novelId)
    }, RECONNECT_MS)
  }

  function closeStream(): void {
    source?.close()
    source = null
    if (reconnectTimer) {
      clearTimeout(reconnectTimer)
      reconnectTimer = null
    }
  }

  function connectSSE(novelId: string): void {
    closeStream()
    sseConnected.value = true
    sseError.value = null
    const stream = dagApi.openEvents(novelId, {
      onOpen: () => {
        sseConnected.value = true
        sseError.value = null
      },
      // A named frame goes by its name; an unnamed one by the type its data gives.
      onEvent: (name, data) => {
        const event = parse(data)
        if (!event) return
        if (name === 'message') dispatch(event.type, event)
        else if (STREAM_EVENTS.has(name)) dispatch(name, event)
      },
      // Never retried on its own: the reconnect below waits for a run that goes on.
      onDrop: () => {
        if (source !== stream) return
        sseConnected.value = false
        source = null
        scheduleReconnect(novelId)
      },
    })
    source = stream
  }

  function disconnectSSE(): void {
    closeStream()
    sseConnected.value = false
  }

  function receiveLog(data: string): void {
    const frame = parse(data)
    if (!frame || frame.type === 'heartbeat' || frame.type === 'connected') return
    const metadata = (frame.metadata ?? frame.meta ?? {}) as Record<string, unknown>
    logCallback?.({
      type: typeof frame.type === 'string' ? frame.type : 'log',
      message: typeof frame.message === 'string' ? frame.message : '',
      metadata: metadata && typeof metadata === 'object' ? metadata : {},
    })
  }

  function openLog(novelId: string): void {
    const stream = autopilotApi.openLogStream(novelId, {
      onEvent: (name, data) => {
        if (name === 'message') receiveLog(data)
      },
      // A refusing answer ends it for good; any other drop is retried while the log is wanted.
      onDrop: (refused) => {
        if (logSource !== stream) return
        logSource = null
        if (refused) return
        logReconnectTimer = setTimeout(() => {
          logReconnectTimer = null
          if (logCallback) openLog(novelId)
        }, LOG_RECONNECT_MS)
      },
    })
    logSource = stream
  }

  function connectAutopilotLog(novelId: string, callback: (frame: LogFrame) => void): void {
    disconnectAutopilotLog()
    logCallback = callback
    openLog(novelId)
  }

  function disconnectAutopilotLog(): void {
    logSource?.close()
    logSource = null
    if (logReconnectTimer) {
      clearTimeout(logReconnectTimer)
      logReconnectTimer = null
    }
    logCallback = null
  }

  return {
    runStatus,
    nodeStates,
    sseConnected,
    sseError,
    lastResult,
    history,
    isRunning,
    fetchStatus,
    connectSSE,
    disconnectSSE,
    connectAutopilotLog,
    disconnectAutopilotLog,
    /** Feeds one parsed stream event as if it had arrived on the graph stream. */
    dispatchStreamEvent: (event: DagStreamEvent) => dispatch(event.type, event),
    onNodeStatusChange: (listener: Listener) => register(listeners.status, listener),
    onNodeOutput: (listener: Listener) => register(listeners.output, listener),
    onEdgeFlow: (listener: Listener) => register(listeners.flow, listener),
    onRunComplete: (listener: Listener) => register(listeners.complete, listener),
  }
})
