/** The model-configuration console's calls: the whole configuration at once, a connection test and model lists. */
import { apiClient } from './http/clients'
import { clientPath } from './http/paths'

export type LlmControlPanel = Record<string, unknown> & { config?: unknown; presets?: unknown; runtime?: unknown }

export interface ModelListRequest {
  protocol: string
  base_url: string
  api_key: string
  /** A saved profile whose stored key the backend may use for the same address when `api_key` is empty or masked. */
  profile_id?: string
}

export interface ModelListAnswer {
  success: boolean
  items: unknown[]
  count: number
}

const base = () => clientPath('llm-control')
// Calls that carry a key report their failures in the console only: an incident keeps the request's answer for
// the diagnostics bundle, and a key has no business there.
const keyed = { silentGlobalFeedback: true }

export const llmControlApi = {
  getPanel: () => apiClient.get<LlmControlPanel>(base()),
  saveConfig: (config: Record<string, unknown>) => apiClient.put<LlmControlPanel>(base(), config, keyed),
  testProfile: (profile: Record<string, unknown>) =>
    apiClient.post<Record<string, unknown>>(clientPath('llm-control', 'test'), profile, { ...keyed, timeout: 120000 }),
  fetchModels: (request: ModelListRequest) =>
    apiClient.post<ModelListAnswer>(
      clientPath('llm-control', 'models'),
      {
        protocol: request.protocol,
        base_url: request.base_url,
        api_key: request.api_key,
        ...(request.profile_id ? { profile_id: request.profile_id } : {}),
      },
      { ...keyed, timeout: 30000 },
    ),
}
