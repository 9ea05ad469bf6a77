import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'

/** A chapter's story state at its end, as the snapshot list answers it (the fields the panel reads). */
export interface EvolutionSnapshot {
  snapshot_id: string
  chapter_number: number
  schema_version: string
  status: 'active' | 'stale' | 'blocked' | string
  ending_state: {
    scene?: { time_anchor?: string; location?: string; emotional_residue?: string; unresolved_actions?: string[] }
    characters?: Record<string, { name?: string; status?: string; location?: string }>
  }
  delta_actions: Array<{ action_id: string; type: string }>
  conflicts: Array<{ conflict_type?: string; type?: string; message?: string; level?: string }>
  source_refs: unknown[]
}

export interface EvolutionSnapshotList {
  novel_id: string
  branch_id: string
  snapshots: EvolutionSnapshot[]
  counts: Record<string, number>
}

/** One JSON-pointer step on a snapshot's machine state. */
export interface EvolutionPatch {
  op: 'add' | 'remove' | 'replace'
  path: string
  value?: unknown
}

export interface GovernanceIssue {
  code: string
  severity: string
  title: string
  detail: string
  evidence?: string[]
  suggestion?: string
}

export interface GovernanceReport {
  report_id: string
  chapter_number: number
  severity: string
  promise_hit_rate: number
  issues: GovernanceIssue[]
  review_status: string
  should_pause_autopilot?: boolean
}

export interface GovernanceBudget {
  chapter_number: number
  allowed_reveal_level: string
  max_new_storylines: number
  max_debt_closures: number
  must_serve_promise_tags: string[]
  notes?: string[]
}

export interface GovernanceContract {
  title_promise: string
  core_question: string
  theme_anchors: string[]
  forbidden_early_payoffs: string[]
  reveal_budget: Record<string, string>
}

export interface GovernanceState {
  contract: GovernanceContract
  canonical_storylines: Array<{ canonical_id: string; title: string; aliases: string[]; status: string }>
  open_debts: Array<Record<string, unknown>>
  latest_report: GovernanceReport | null
  chapter_budget_preview: GovernanceBudget | null
}

const novelPath = (novelId: string, ...rest: Array<string | number>) => clientPath('novels', novelId, ...rest)

/** The panel reads only the newest snapshot: it asks for one row, not the whole book. */
export function listSnapshots(novelId: string, limit = 1, options: RequestOptions = {}) {
  return apiClient.get<EvolutionSnapshotList>(novelPath(novelId, 'evolution', 'snapshots'), {
    ...options,
    params: { ...options.params, branch_id: 'main', limit },
  })
}

export function applyOverrides(novelId: string, chapterNumber: number, patches: EvolutionPatch[]) {
  return apiClient.post<EvolutionSnapshot>(novelPath(novelId, 'evolution', 'snapshots', chapterNumber, 'overrides'), {
    branch_id: 'main',
    patches,
  })
}

export function getGovernanceState(novelId: string, options: RequestOptions = {}) {
  return apiClient.get<GovernanceState>(novelPath(novelId, 'governance', 'state'), options)
}

export function postGovernanceContract(novelId: string, body: Partial<GovernanceContract>) {
  return apiClient.post<GovernanceContract>(novelPath(novelId, 'governance', 'contract'), body)
}

export function postGovernanceReviewAction(novelId: string, body: { report_id: string; action?: string }) {
  return apiClient.post<{ report_id: string; status: string }>(novelPath(novelId, 'governance', 'review-action'), body)
}
