/**
 * The anti-machine-prose routes the prompt plaza's dashboard reads: an on-demand scan, the positive framing
 * rules, the scene allow-list and the counts. Direct calls to the backend origin; any status outside 2xx throws
 * `AntiAiApiError`, nothing is reported globally (the dashboard decides what to show).
 */
import { backendFetch, resolveHttpUrl } from './http/clients'

export interface AntiAiLayerStats {
  L1_positive_framing?: number
  L2_protocol_rules?: number
  L3_allowlist_scenes?: number
  L4_state_vector?: string
  L5_context_quota?: string
  L6_token_guard?: string
  L7_audit?: string
}

export interface AntiAiStats {
  total_prompts: number
  anti_ai_prompts: number
  cliche_patterns: number
  categories_count: number
  layers: AntiAiLayerStats
}

export interface AntiAiHit {
  pattern: string
  text: string
  start?: number
  end?: number
  severity: string
  category: string
  replacement_hint: string
}

export interface AntiAiScanResult {
  total_hits: number
  critical_hits: number
  warning_hits: number
  severity_score: number
  overall_assessment: string
  category_distribution: Record<string, number>
  top_patterns?: string[]
  recommendations: string[]
  improvement_suggestions: string[]
  hits: AntiAiHit[]
}

export interface AntiAiRule {
  key: string
  anti_pattern: string
  positive_action: string
  category: string
  severity: string
}

export interface AntiAiScene {
  scene_type: string
  allowed_categories: string[]
  allowed_patterns: string[]
  max_density_per_1000: number
  description: string
}

/** A failed call: the status and text of the answer, and its body's `detail` when it had one. */
export class AntiAiApiError extends Error {
  constructor(
    readonly status: number,
    readonly statusText: string,
    readonly detail: string,
  ) {
    super(`Anti-AI API error: ${status} ${statusText}`)
    this.name = 'AntiAiApiError'
  }
}

async function call<T>(path: string, init: RequestInit = {}): Promise<T> {
  const response = await backendFetch(resolveHttpUrl(`/api/v1/anti-ai${path}`), {
    ...init,
    headers: { 'Content-Type': 'application/json' },
  })
  if (!response.ok) {
    let detail = ''
    try {
      const body = (await response.json()) as { detail?: unknown; message?: unknown }
      detail = typeof body.detail === 'string' ? body.detail : typeof body.message === 'string' ? body.message : ''
    } catch {
      // A body that is not JSON leaves only the status.
    }
    throw new AntiAiApiError(response.status, response.statusText, detail)
  }
  return (await response.json()) as T
}

export const antiAiApi = {
  scan: (content: string) =>
    call<AntiAiScanResult>('/scan', { method: 'POST', body: JSON.stringify({ content, chapter_id: '' }) }),
  rules: () => call<AntiAiRule[]>('/rules'),
  scenes: () => call<AntiAiScene[]>('/allowlist/scenes'),
  stats: () => call<AntiAiStats>('/stats'),
}
