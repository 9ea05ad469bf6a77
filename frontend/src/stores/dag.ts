/** The workflow graph of the open book, its node-type registry and the node run states the canvas colours by. */
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import {
  dagApi,
  type DagDefinition,
  type DagLinkage,
  type DagNode,
  type DagNodeMeta,
  type DagPromptLive,
  type DagRegistryGap,
} from '../api/dagApi'
import { backendMessage } from '../lib/dagCanvas'

export interface NodeRunState {
  node_id: string
  status: string
  duration_ms: number
  outputs: Record<string, unknown>
  metrics: Record<string, unknown>
  progress: number
  error: string | null
}

export interface CanvasNodeData extends DagNode {
  runState: NodeRunState | undefined
  isSelected: boolean
  registryMissing: boolean
}

export interface CanvasNode {
  id: string
  type: 'dagCustom'
  position: { x: number; y: number }
  data: CanvasNodeData
}

export interface CanvasEdge {
  id: string
  source: string
  target: string
  sourceHandle?: string
  targetHandle?: string
  type: 'dagCustom'
  animated: boolean
  data: { condition: string; isActive: boolean }
  style: { strokeDasharray?: string }
}

export interface DagStats {
  total: number
  enabled: number
  running: number
  success: number
  error: number
  bypassed: number
  version: number
}

const FLOW_ACTIVE_MS = 2000

type SseEvent = Record<string, unknown>

const asRecord = (value: unknown): Record<string, unknown> | undefined =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined

export const useDagStore = defineStore('dag', () => {
  // The definition is only ever replaced whole (hydration, toggle answer), never edited in place: held shallow,
  // deriving the canvas from it reads plain objects instead of tracking every field of every node.
  const dagDefinition = shallowRef<DagDefinition | null>(null)
  const nodeTypeRegistry = shallowRef<Record<string, DagNodeMeta>>({})
  const registryLinkage = ref<DagLinkage | null>(null)
  const registryGaps = ref<DagRegistryGap[]>([])
  const registryLinkageFailed = ref(false)
  // Node states are replaced node by node: a shallow map whose entries are swapped keeps one node's update from
  // re-deriving the others' drawings.
  const nodeStates = shallowRef(new Map<string, NodeRunState>())
  const edgeFlows = shallowRef(new Map<string, { port: unknown; at: number }>())
  const livePrompts = ref<Record<string, DagPromptLive>>({})
  const selectedNodeId = ref<string | null>(null)
  const isLoading = ref(false)
  const error = ref<string | null>(null)
  // Only the latest hydration and live-prompt read may write: an older answer belongs to another book or node.
  let hydrationTicket = 0
  let promptTicket = 0
  let hydratedNovelId: string | null = null

  const registryLoaded = computed(() => Object.keys(nodeTypeRegistry.value).length > 0)

  // Each node's data object is cached by its inputs, so an unchanged node keeps its identity and is not redrawn.
  const nodeDataCache = new Map<
    string,
    { node: DagNode; run: NodeRunState | undefined; selected: boolean; missing: boolean; data: CanvasNodeData }
  >()
  const canvasNodes = computed<CanvasNode[]>(() => {
    const graph = dagDefinition.value
    if (!graph) return []
    const states = nodeStates.value
    const registry = nodeTypeRegistry.value
    const loaded = registryLoaded.value
    const seen = new Set<string>()
    const list = graph.nodes.map((node) => {
      const run = states.get(node.id)
      const selected = selectedNodeId.value === node.id
      const missing = loaded && !(node.type in registry)
      seen.add(node.id)
      let cached = nodeDataCache.get(node.id)
      if (
        !cached ||
        cached.node !== node ||
        cached.run !== run ||
        cached.selected !== selected ||
        cached.missing !== missing
      ) {
        cached = {
          node,
          run,
          selected,
          missing,
          data: { ...node, runState: run, isSelected: selected, registryMissing: missing },
        }
        nodeDataCache.set(node.id, cached)
      }
      return {
        id: node.id,
        type: 'dagCustom' as const,
        position: { x: node.position?.x ?? 0, y: node.position?.y ?? 0 },
        data: cached.data,
      }
    })
    for (const id of [...nodeDataCache.keys()]) if (!seen.has(id)) nodeDataCache.delete(id)
    return list
  })

  const canvasEdges = computed<CanvasEdge[]>(() => {
    const graph = dagDefinition.value
    if (!graph) return []
    const flows = edgeFlows.value
    const now = Date.now()
    return graph.edges.map((edge) => {
      const flow = flows.get(`${edge.source}->${edge.target}`)
      const active = flow !== undefined && now - flow.at < FLOW_ACTIVE_MS
      const condition = edge.condition ?? 'always'
      return {
        id: edge.id,
        source: edge.source,
        target: edge.target,
        ...(edge.source_port ? { sourceHandle: edge.source_port } : {}),
        ...(edge.target_port ? { targetHandle: edge.target_port } : {}),
        type: 'dagCustom' as const,
        animated: Boolean(edge.animated) || active,
        data: { condition, isActive: active },
        style: condition === 'always' ? {} : { strokeDasharray: '5 5' },
      }
    })
  })

  const dagStats = computed<DagStats>(() => {
    const nodes = dagDefinition.value?.nodes ?? []
    const count = (status: string) => nodes.filter((node) => nodeStates.value.get(node.id)?.status === status).length
    return {
      total: nodes.length,
      enabled: nodes.filter((node) => node.enabled).length,
      running: count('running'),
      success: count('success'),
      error: count('error'),
      bypassed: count('bypassed'),
      version: dagDefinition.value?.version ?? 0,
    }
  })

  function localGaps(graph: DagDefinition, registry: Record<string, DagNodeMeta>): DagRegistryGap[] {
    return graph.nodes
      .filter((node) => !(node.type in registry))
      .map((node) => ({ node_id: node.id, node_type: node.type }))
  }

  async function hydrateDagForNovel(novelId: string): Promise<void> {
    const ticket = ++hydrationTicket
    if (hydratedNovelId !== novelId) {
      // Another book: its node states and prompts are not this one's.
      hydratedNovelId = novelId
      livePrompts.value = {}
      selectedNodeId.value = null
      resetNodeStates()
    }
    isLoading.value = true
    error.value = null
    registryLinkageFailed.value = false
    const [graph, types, linkage] = await Promise.allSettled([
      dagApi.getDAG(novelId),
      dagApi.listNodeTypes(),
      dagApi.getRegistryLinkage(),
    ])
    if (ticket !== hydrationTicket) return
    if (graph.status === 'fulfilled') {
      dagDefinition.value = graph.value
    } else {
      dagDefinition.value = null
      error.value = backendMessage(graph.reason, '加载 DAG 失败')
    }
    if (types.status === 'fulfilled')
      nodeTypeRegistry.value = (asRecord(types.value?.types) as Record<string, DagNodeMeta>) ?? {}
    if (linkage.status === 'fulfilled') {
      registryLinkage.value = linkage.value
      registryGaps.value = [...(linkage.value?.registry_gaps?.missing ?? [])]
    } else {
      registryLinkage.value = null
      registryLinkageFailed.value = true
      registryGaps.value =
        graph.status === 'fulfilled' && types.status === 'fulfilled'
          ? localGaps(graph.value, nodeTypeRegistry.value)
          : []
    }
    isLoading.value = false
  }

  /** Returns whether the backend took the switch, so the caller never reports a refused one as done. */
  async function toggleNode(novelId: string, nodeId: string): Promise<boolean> {
    try {
      dagDefinition.value = await dagApi.toggleNode(novelId, nodeId)
      return true
    } catch (failure) {
      error.value = backendMessage(failure, '切换节点状态失败')
      return false
    }
  }

  /** Applies a batch of events with one redraw of the nodes they touch. */
  function handleSSEEvents(events: readonly SseEvent[], onError?: (event: SseEvent, failure: unknown) => void): void {
    const next = new Map(nodeStates.value)
    let flowsChanged = false
    const flows = new Map(edgeFlows.value)
    for (const event of events) {
      try {
        flowsChanged = applyEvent(event, next, flows) || flowsChanged
      } catch (failure) {
        if (onError) onError(event, failure)
        else throw failure
      }
    }
    nodeStates.value = next
    if (flowsChanged) edgeFlows.value = flows
  }

  function handleSSEEvent(event: SseEvent): void {
    handleSSEEvents([event])
  }

  function applyEvent(
    event: SseEvent,
    states: Map<string, NodeRunState>,
    flows: Map<string, { port: unknown; at: number }>,
  ): boolean {
    const nodeId = typeof event.node_id === 'string' ? event.node_id : ''
    switch (event.type) {
      case 'node_status_change': {
        if (!nodeId) return false
        const before = states.get(nodeId)
        const metrics =
          before?.metrics && Object.keys(before.metrics).length ? before.metrics : (asRecord(event.metrics) ?? {})
        states.set(nodeId, {
          node_id: nodeId,
          status: typeof event.status === 'string' ? event.status : 'idle',
          error: typeof event.error === 'string' ? event.error : null,
          duration_ms: before?.duration_ms ?? 0,
          outputs: before?.outputs ?? {},
          metrics,
          progress: before?.progress ?? 0,
        })
        return false
      }
      case 'node_output': {
        if (!nodeId) return false
        const before = states.get(nodeId)
        const outputs = asRecord(event.outputs) ?? {}
        const duration = typeof event.duration_ms === 'number' ? event.duration_ms : 0
        states.set(
          nodeId,
          before
            ? { ...before, outputs, duration_ms: duration }
            : {
                node_id: nodeId,
                status: 'success',
                outputs,
                duration_ms: duration,
                metrics: asRecord(event.metrics) ?? {},
                progress: 1,
                error: null,
              },
        )
        return false
      }
      case 'edge_data_flow': {
        if (typeof event.source_node !== 'string' || typeof event.target_node !== 'string') return false
        flows.set(`${event.source_node}->${event.target_node}`, { port: event.port, at: Date.now() })
        return true
      }
      default:
        return false
    }
  }

  function selectNode(nodeId: string | null): void {
    selectedNodeId.value = nodeId
  }

  function resetNodeStates(): void {
    nodeStates.value = new Map()
    edgeFlows.value = new Map()
  }

  async function loadNodePromptLive(novelId: string, nodeId: string): Promise<DagPromptLive | null> {
    const ticket = ++promptTicket
    try {
      const live = await dagApi.getNodePromptLive(novelId, nodeId)
      if (ticket !== promptTicket || novelId !== hydratedNovelId) return null
      livePrompts.value = { ...livePrompts.value, [nodeId]: live }
      return live
    } catch {
      return null
    }
  }

  return {
    dagDefinition,
    nodeTypeRegistry,
    registryLinkage,
    registryGaps,
    registryLinkageFailed,
    nodeStates,
    edgeFlows,
    livePrompts,
    selectedNodeId,
    isLoading,
    error,
    canvasNodes,
    canvasEdges,
    dagStats,
    hydrateDagForNovel,
    toggleNode,
    handleSSEEvent,
    handleSSEEvents,
    selectNode,
    resetNodeStates,
    loadNodePromptLive,
  }
})
