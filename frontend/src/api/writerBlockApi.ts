import { apiClient } from './http/clients'
import { clientPath } from './http/paths'

/** What the author sends when stuck on a chapter; `stuck_reason` is left out when empty. */
export interface TensionSlingshotBody {
  novel_id: string
  chapter_number: number
  stuck_reason?: string
}

/** The model's reading of a chapter's tension. */
export interface TensionDiagnosis {
  diagnosis: string
  tension_level: 'low' | 'medium' | 'high'
  missing_elements: string[]
  suggestions: string[]
}

export const writerBlockApi = {
  tensionSlingshot: (novelId: string, body: TensionSlingshotBody) =>
    apiClient.post<TensionDiagnosis>(clientPath('novels', novelId, 'writer-block', 'tension-slingshot'), body),
}
