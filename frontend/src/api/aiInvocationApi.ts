/** The AI session client: load a reviewed AI call, edit its prompt draft and variables, and drive it to its commit. */
import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'

export type InvocationSessionStatus =
  | 'requested'
  | 'spec_resolved'
  | 'context_resolved'
  | 'variables_resolved'
  | 'prompt_compiled'
  | 'awaiting_pre_call_review'
  | 'generating'
  | 'awaiting_acceptance'
  | 'awaiting_commit'
  | 'committing'
  | 'completed'
  | 'blocked'
  | 'failed'
  | 'cancelled'

/** A system and a user text; the backend sends `{}` for a prompt it does not have. */
export interface PromptTexts {
  system?: string
  user?: string
}

export interface PromptSnapshot {
  prompt?: PromptTexts
  template_prompt?: PromptTexts
  draft_prompt?: PromptTexts
  diagnostics?: string[]
  missing_variables?: string[]
  node_key?: string
  [key: string]: unknown
}

export interface VariableSnapshotItem {
  key: string
  display_name?: string
  type?: string
  required?: boolean
  source?: string
  variable_key?: string
  source_path?: string
  projection_key?: string
  render_mode?: string
  value?: unknown
}

export interface VariableSnapshotGroup {
  id?: string
  title?: string
  scope?: string
  stage?: string
  items?: VariableSnapshotItem[]
}

export interface VariablePlan {
  snapshot_groups?: VariableSnapshotGroup[]
  bindings?: Array<Record<string, unknown>>
  diagnostics?: string[]
  required_missing?: string[]
  [key: string]: unknown
}

/** An output binding of the session: where an accepted answer's value goes in the Variable Hub. */
export interface OutputBinding {
  alias: string
  variable_key?: string
  display_name?: string
  target_display_name?: string
  source_path?: string
  preview_source?: string
  [key: string]: unknown
}

export interface InvocationSession {
  id: string
  operation: string
  node_key: string
  policy: string
  status: InvocationSessionStatus | string
  context?: Record<string, unknown>
  metadata?: Record<string, unknown>
  attempts?: string[]
  prompt_snapshot?: PromptSnapshot
  variable_plan?: VariablePlan
  output_bindings?: OutputBinding[]
}

export interface InvocationAttempt {
  id: string
  session_id?: string
  status: 'pending' | 'running' | 'succeeded' | 'failed' | string
  content?: string
  error?: string
}

export interface AdoptionDecision {
  id: string
  session_id?: string
  attempt_id?: string
  decision: 'accepted' | 'rejected' | string
  accept_content?: boolean
  commit_prompt_version?: boolean
  commit_variable_outputs?: boolean
  commit_variable_bindings?: boolean
}

export interface CommitStep {
  name: string
  status: string
  result?: Record<string, unknown>
  error?: string
}

export interface AdoptionCommit {
  id?: string
  session_id?: string
  decision_id?: string
  status: 'pending' | 'running' | 'succeeded' | 'blocked' | 'failed' | string
  steps?: CommitStep[]
  result?: Record<string, unknown>
  error?: string
}

/**
 * What the session routes answer: some of these members, each absent when the route does not send it and null
 * when the session has none.
 */
export interface InvocationAnswer {
  session?: InvocationSession | null
  attempt?: InvocationAttempt | null
  decision?: AdoptionDecision | null
  commit?: AdoptionCommit | null
  next_action?: string
  variable_writes?: unknown[]
}

/** The preview of a prompt draft: rendered, nothing saved. */
export interface PromptDraftPreview {
  prompt_snapshot?: PromptSnapshot
  variable_plan?: VariablePlan
}

const session = (sessionId: string, ...rest: string[]) => clientPath('ai-invocations', sessionId, ...rest)

export const aiInvocationApi = {
  get: (sessionId: string, options?: RequestOptions) => apiClient.get<InvocationAnswer>(session(sessionId), options),
  accept: (sessionId: string, attemptId: string, commitPromptVersion: boolean) =>
    apiClient.post<InvocationAnswer>(session(sessionId, 'accept'), {
      attempt_id: attemptId,
      accepted_by: 'user',
      commit_prompt_version: commitPromptVersion,
    }),
  reject: (sessionId: string, attemptId: string) =>
    apiClient.post<InvocationAnswer>(session(sessionId, 'reject'), { attempt_id: attemptId, accepted_by: 'user' }),
  resume: (sessionId: string) => apiClient.post<InvocationAnswer>(session(sessionId, 'resume'), { resumed_by: 'user' }),
  retry: (sessionId: string) => apiClient.post<InvocationAnswer>(session(sessionId, 'retry'), { resumed_by: 'user' }),
  previewPromptDraft: (sessionId: string, systemTemplate: string, userTemplate: string) =>
    apiClient.post<PromptDraftPreview>(session(sessionId, 'prompt-draft', 'preview'), {
      system_template: systemTemplate,
      user_template: userTemplate,
    }),
  savePromptDraft: (sessionId: string, systemTemplate: string, userTemplate: string) =>
    apiClient.put<InvocationAnswer>(session(sessionId, 'prompt-draft'), {
      system_template: systemTemplate,
      user_template: userTemplate,
    }),
  updateVariables: (sessionId: string, values: Record<string, unknown>) =>
    apiClient.put<InvocationAnswer>(session(sessionId, 'variables'), { values, updated_by: 'user' }),
  commit: (sessionId: string, decisionId: string) =>
    apiClient.post<InvocationAnswer>(session(sessionId, 'commits'), { decision_id: decisionId }),
}
