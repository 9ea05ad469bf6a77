/** The story's evolution, the characters' psyches and the bible's cast as the narrative brief reads them; failures are thrown. */
import { bibleApi } from '../../api/bibleApi'
import { characterPsycheApi } from '../../api/characterPsycheApi'
import type { RequestOptions } from '../../api/http/httpClient'
import { narrativeEngineApi } from '../../api/narrativeEngineApi'

export function useNarrativeBrief(slug: () => string) {
  return {
    evolution: (request?: RequestOptions) => narrativeEngineApi.getStoryEvolution(slug(), request),
    psyches: (request?: RequestOptions) => characterPsycheApi.list(slug(), request),
    bible: (request?: RequestOptions) => bibleApi.getBible(slug(), request),
  }
}
