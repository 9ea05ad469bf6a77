import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'
import type { VoiceSamplePair } from '../lib/voiceSamples'

/** The novel's voice vault: the author's rewrites of the model's passages, from which its voice is measured. */
export const voiceApi = {
  appendSample: (
    novelId: string,
    body: VoiceSamplePair & { chapter_number: number; scene_type?: string },
    options?: RequestOptions,
  ) => apiClient.post<{ sample_id: string }>(clientPath('novels', novelId, 'voice', 'samples'), body, options),
}
