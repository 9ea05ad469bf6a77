/** Filling a book's empty character anchors from their descriptions, without a model. */
import { apiClient } from './http/clients'
import { clientPath } from './http/paths'

export const CHARACTER_AUTOFILL_TIMEOUT_MS = 120000

export interface CharacterAutofillEntry {
  name?: string
  ok?: boolean
  error?: string
  [field: string]: unknown
}

export const characterPsycheApi = {
  autofill: (novelId: string) =>
    apiClient.post<{ characters?: CharacterAutofillEntry[] }>(clientPath('novels', novelId, 'character-psyches', 'auto-fill'), { mode: 'all' }, { timeout: CHARACTER_AUTOFILL_TIMEOUT_MS }),
}
