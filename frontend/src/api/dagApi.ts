/** The workflow graph of one book: its definition, node switches, projected node states and live prompts. */
import { apiClient } from './http/clients'
import { openEventStream, type EventStreamHandlers } from './http/eventStream'
import { apiPaths } from './http/paths'

export interface DagPort {
  name: string
  data_type: string
}

/** One node type of the backend registry, as the canvas and the detail panel read it. */
export interface DagNodeMeta {
  node_type: string
  display_name?: string
  icon?: string
  category?: string
  description?: string
  input_ports?: DagPort[]
  output_ports?: DagPort[]
  can_disable?: boolean
  default_edges?: string[]
  [key: string]: unknown
}

export interface DagNode {
  id: string
  type: string
  label?: string
  position?: { x: number; y: number }
  enabled: boolean
  config?: Record<string, unknown>
}

export interface DagEdge {
  id: string
  source: string
  source_port?: string
  target: string
  target_port?: string
  condition?: string
  animated?: boolean
}

export interface DagDefinition {
  id?: string
  name?: string
  version?: number
  description?: string
  nodes: DagNode[]
  edges: DagEdge[]
  metadata?: Record<string, unknown>
}

export interface DagStatusAnswer {
  novel_id?: string
  dag_enabled?: boolean
  current_version?: number
  node_states?: Record<string, { status: string; enabled?: boolean }>
}

export interface DagRegistryGap {
  node_id: string
  node_type: string
}

export interface DagLinkage {
  pipeline_node_ids?: string[]
  nodes?: Record<string, unknown>[]
  registry_library_by_type?: Record<string, unknown>
  registry_gaps?: { complete?: boolean; missing?: DagRegistryGap[] }
}

export interface DagPromptLive {
  node_id: string
  system?: string
  user_template?: string
  source?: string
  library_node_key?: string
  library_sub_keys?: Record<string, unknown>[]
  prompt_mode?: string
}

// The views show these failures themselves (result page, banner, message); no incident toast on top.
const quiet = { silentGlobalFeedback: true }

export const dagApi = {
  getDAG: (novelId: string) => apiClient.get<DagDefinition>(apiPaths.dag.graph(novelId), quiet),
  toggleNode: (novelId: string, nodeId: string) =>
    apiClient.post<DagDefinition>(apiPaths.dag.toggle(novelId, nodeId), {}, quiet),
  getStatus: (novelId: string) => apiClient.get<DagStatusAnswer>(apiPaths.dag.status(novelId), quiet),
  listNodeTypes: () => apiClient.get<{ types: Record<string, DagNodeMeta> }>(apiPaths.dag.nodeTypes(), quiet),
  getRegistryLinkage: () => apiClient.get<DagLinkage>(apiPaths.dag.linkage(), quiet),
  getNodePromptLive: (novelId: string, nodeId: string) =>
    apiClient.get<DagPromptLive>(apiPaths.dag.promptLive(novelId, nodeId), quiet),
  /** Follows the graph's event stream until closed; it never reconnects by itself. */
  openEvents: (novelId: string, handlers: EventStreamHandlers) =>
    openEventStream(apiPaths.dag.events(novelId), handlers),
}
