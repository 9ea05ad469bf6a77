/** Embedding settings and the local extension packages; their failures are the console's to ignore, never incidents. */
import { apiClient } from './http/clients'
import { readServerEvents } from './http/eventStream'
import { dataObjectsOfFrame } from './http/sseFrames'
import { apiPath, clientPath } from './http/paths'

export interface EmbeddingSettings {
  mode: 'local' | 'openai'
  api_key: string
  base_url: string
  model: string
  use_gpu: boolean
  model_path: string
}

/** Which embedder the backend uses now: the cloud model, the built-in one (chosen, or standing in for a missing key), or none. */
export type ActiveEmbedder = 'openai' | 'local' | 'local_fallback' | 'off'

export interface ExtensionStatus {
  all_installed?: boolean
  [key: string]: unknown
}

const quiet = { silentGlobalFeedback: true }
// The canonical collection path carries its trailing slash; without it the backend answers with a redirect first.
const settingsPath = () => `${clientPath('settings', 'embedding')}/`

export function normalizeEmbedding(value: unknown): EmbeddingSettings {
  const raw = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>
  const text = (field: string) => (typeof raw[field] === 'string' ? (raw[field] as string) : '')
  // Stored keys never come back: the field shows only its placeholder.
  return {
    mode: raw.mode === 'openai' ? 'openai' : 'local',
    api_key: '',
    base_url: text('base_url'),
    model: text('model'),
    use_gpu: raw.use_gpu !== false,
    model_path: text('model_path'),
  }
}

/** The stored key as the backend shows it (masked, never in the clear), or '' when none is stored. */
export function keptEmbeddingKeyOf(value: unknown): string {
  const raw = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>
  return typeof raw.api_key === 'string' ? raw.api_key : ''
}

/**
 * The key a save or a model list sends: a typed one replaces the stored key; an empty field sends the stored key's
 * masked form back, which the backend reads as "keep the stored key" (as for the model profiles). An empty key
 * would clear it.
 */
export const embeddingKeyToSend = (typed: string, keptKey: string): string => typed || keptKey

export function activeEmbedderOf(value: unknown): ActiveEmbedder | null {
  const raw = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>
  const known: ActiveEmbedder[] = ['openai', 'local', 'local_fallback', 'off']
  return known.includes(raw.active_embedder as ActiveEmbedder) ? (raw.active_embedder as ActiveEmbedder) : null
}

/** What a save set going on the indexes (built now, or rebuilt with the new embedder), or null when nothing. */
export function reindexMessageOf(value: unknown): string | null {
  const raw = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>
  return typeof raw.reindex_message === 'string' && raw.reindex_message.trim() ? raw.reindex_message : null
}

async function withEmbedder(answer: Promise<unknown>) {
  const raw = await answer
  return {
    settings: normalizeEmbedding(raw),
    keptKey: keptEmbeddingKeyOf(raw),
    active: activeEmbedderOf(raw),
    reindex: reindexMessageOf(raw),
  }
}

export const embeddingApi = {
  get: () => withEmbedder(apiClient.get(settingsPath(), quiet)),
  /** `keptKey`: the masked stored key of the last answer, sent when the key field is left empty. */
  save: (settings: EmbeddingSettings, keptKey: string) =>
    withEmbedder(
      apiClient.put(settingsPath(), { ...settings, api_key: embeddingKeyToSend(settings.api_key, keptKey) }, quiet),
    ),
  fetchModels: (apiKey: string, baseUrl: string) =>
    apiClient.post<unknown>(
      clientPath('settings', 'embedding', 'fetch-models'),
      { provider: 'openai', api_key: apiKey, base_url: baseUrl },
      quiet,
    ),
  extensionsStatus: () => apiClient.get<ExtensionStatus>(clientPath('system', 'extensions-status'), quiet),
  /** Reads the installation's event stream, handing each event on; resolves when the stream ends, throws when aborted. */
  async installExtensions(onEvent: (event: Record<string, unknown>) => void, signal: AbortSignal): Promise<void> {
    await readServerEvents({
      path: apiPath('system', 'install-extensions'),
      method: 'POST',
      signal,
      onFrame: (frame) => dataObjectsOfFrame(frame).forEach(onEvent),
    })
    signal.throwIfAborted()
  },
}
