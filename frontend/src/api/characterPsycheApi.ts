/** Filling a book's empty character anchors from their descriptions, without a model. */
import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'

export const CHARACTER_AUTOFILL_TIMEOUT_MS = 120000

export interface CharacterAutofillEntry {
  name?: string
  ok?: boolean
  error?: string
  [field: string]: unknown
}

export const CHARACTER_EXTRACT_TIMEOUT_MS = 60000

/** A character's psyche record, keyed by name. */
export interface CharacterPsyche {
  role?: string
  core_belief?: string
  taboo?: string
  wound?: string
  voice_tag?: string
  mask_summary?: string
  evolution_timeline?: Array<{ trigger_chapter?: number; trigger_event?: string; changed_fields?: string[] }>
  [field: string]: unknown
}

export interface CharacterExtractResult {
  ok?: boolean
  applied_keys?: string[]
  warnings?: string[]
  [field: string]: unknown
}

const psychePath = (novelId: string, ...rest: string[]) => clientPath('novels', novelId, 'character-psyches', ...rest)

/** One row of the book's psyche list. */
export interface CharacterPsycheSummary {
  name: string
  role?: string
  core_belief?: string
  taboo?: string
  voice_tag?: string
  wound?: string
  trauma_count?: number
}

export const characterPsycheApi = {
  list: (novelId: string, options: RequestOptions = {}) =>
    apiClient.get<{ characters?: CharacterPsycheSummary[] }>(
      clientPath('novels', novelId, 'character-psyches'),
      options,
    ),
  get: (novelId: string, name: string) => apiClient.get<CharacterPsyche>(psychePath(novelId, name)),
  extractToBible: (novelId: string, name: string) =>
    apiClient.post<CharacterExtractResult>(
      psychePath(novelId, name, 'extract'),
      {},
      { timeout: CHARACTER_EXTRACT_TIMEOUT_MS },
    ),
  autofill: (novelId: string) =>
    apiClient.post<{ characters?: CharacterAutofillEntry[] }>(
      clientPath('novels', novelId, 'character-psyches', 'auto-fill'),
      { mode: 'all' },
      { timeout: CHARACTER_AUTOFILL_TIMEOUT_MS },
    ),
}
