/** The story's phase, storylines and confluence points as the story navigator reads and adds them; failures are thrown. */
import { narrativeEngineApi, storyPhaseApi, type StoryEvolutionReadModel } from '../../../api/narrativeEngineApi'
import { confluencePointApi, workflowApi } from '../../../api/storyGeneration'

export interface StoryPlotPieces {
  phase: { phase?: string; progress?: number } | null
  storylines: Record<string, unknown>[]
  points: Record<string, unknown>[]
}

/** The story phase when the read model is unavailable; a failing phase read leaves the track empty. */
async function phaseOrNone(book: string): Promise<{ phase?: string; progress?: number } | null> {
  try {
    return await storyPhaseApi.get(book, { silentGlobalFeedback: true })
  } catch {
    return null
  }
}

export function useStoryNavigator(slug: () => string) {
  return {
    /**
     * The story's read model or, when it fails, the phase, storylines and points one by one: all of the book shown
     * when the read began, though the navigator moves on meanwhile. Only the second way's failure is thrown.
     */
    async plot(): Promise<{ bundle: StoryEvolutionReadModel } | { pieces: StoryPlotPieces }> {
      const book = slug()
      try {
        // A missing read model falls back below: no global notice for it.
        return { bundle: await narrativeEngineApi.getStoryEvolution(book, { silentGlobalFeedback: true }) }
      } catch {
        // The read model failed: the phase, storylines and points one by one.
      }
      const [phase, lines, list] = await Promise.all([
        phaseOrNone(book),
        workflowApi.getStorylines(book),
        confluencePointApi.list(book),
      ])
      return {
        pieces: { phase, storylines: Array.isArray(lines) ? lines : [], points: Array.isArray(list) ? list : [] },
      }
    },
    createStoryline: (body: Record<string, unknown>) => workflowApi.createStoryline(slug(), body),
    createConfluencePoint: (body: Record<string, unknown>) => confluencePointApi.create(slug(), body),
  }
}
