/**
 * The anti-machine-prose routes the prompt plaza's dashboard reads: an on-demand scan, the positive framing
 * rules, the scene allow-list and the counts. Plain calls to the backend origin: a failure is the client's
 * `HttpError`, nothing is reported globally (the dashboard decides what to show).
 */
import { plainClient } from './http/clients'
import { apiPath } from './http/paths'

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

export const antiAiApi = {
  scan: (content: string) =>
    plainClient.post<AntiAiScanResult>(apiPath('anti-ai', 'scan'), { content, chapter_id: '' }),
  rules: () => plainClient.get<AntiAiRule[]>(apiPath('anti-ai', 'rules')),
  scenes: () => plainClient.get<AntiAiScene[]>(apiPath('anti-ai', 'allowlist', 'scenes')),
  stats: () => plainClient.get<AntiAiStats>(apiPath('anti-ai', 'stats')),
}
