import { apiClient } from './http/clients'
import { apiPaths, type QueryMap } from './http/paths'

/** One engine operation record (graph node, guardrail check, checkpoint, character psyche work). */
export interface EngineTrace {
  trace_id: string
  node_type: string
  operation: string
  input_summary: string
  output_summary: string
  score: number | null
  violations: string[]
  duration_ms: number
  timestamp: string
}

export interface EngineTraceStats {
  total_traces: number
  by_node_type: Record<string, number>
  by_operation: Record<string, number>
  avg_score: number | null
  avg_duration_ms: number
}

export interface AiTraceSummary {
  trace_id: string
  novel_id: string
  operation: string
  started_at: string
  last_at: string
  span_count: number
  error_count: number
}

export interface AiSpan {
  trace_id: string
  span_id: string
  parent_span_id?: string | null
  phase: string
  stage?: string
  stage_label?: string
  model?: string | null
  token_input?: number | null
  token_output?: number | null
  latency_ms?: number | null
  error?: string | null
  prompt_preview?: unknown
  response_preview?: unknown
  created_at: string
}

export interface StageCount {
  stage: string
  stage_label: string
  cnt: number
}

export interface AiTimeline {
  trace_id: string
  spans: AiSpan[]
  total: number
}

const paths = apiPaths.traces

export const traceApi = {
  list: (novelId: string, query?: QueryMap) =>
    apiClient.get<{ traces: EngineTrace[]; total: number }>(paths.list(novelId), { params: query }),
  stats: (novelId: string) => apiClient.get<EngineTraceStats>(paths.stats(novelId)),
  listAi: (novelId: string, query?: QueryMap) =>
    apiClient.get<{ traces: AiTraceSummary[]; total: number }>(paths.listAi(novelId), { params: query }),
  timeline: (novelId: string, traceId: string) => apiClient.get<AiTimeline>(paths.timeline(novelId, traceId)),
  byStage: (novelId: string, stage: string, limit = 50) =>
    apiClient.get<AiTimeline>(paths.byStage(novelId, stage), { params: { limit } }),
  stages: (novelId: string) => apiClient.get<{ stages: StageCount[]; total: number }>(paths.stages(novelId)),
}
