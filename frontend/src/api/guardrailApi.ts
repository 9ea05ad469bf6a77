import { apiClient } from './http/clients'
import { clientPath } from './http/paths'

/** One scored dimension of a quality check. */
export interface GuardrailDimension {
  key: string
  name: string
  score: number
  weight: number
}

/** One finding of a quality check; `severity` is a label ("error", "warning", "info"). */
export interface GuardrailViolation {
  dimension: string
  type: string
  severity: string
  description: string
  original: string
  suggestion: string
  character: string
}

/** A quality check's result, as the check answers it and as the chapter's snapshot stores it. */
export interface GuardrailResult {
  overall_score: number
  passed: boolean
  dimensions: GuardrailDimension[]
  violations: GuardrailViolation[]
}

export interface GuardrailCheckBody {
  text: string
  character_names?: string[]
  chapter_goal?: string
  era?: string
  scene_type?: string
  mode?: 'advise' | 'enforce'
}

export const guardrailApi = {
  check: (novelId: string, body: GuardrailCheckBody) =>
    apiClient.post<GuardrailResult>(clientPath('novels', novelId, 'guardrail', 'check'), body),
}
