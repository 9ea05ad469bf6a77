/** The narrative engine's read models and the story's life-cycle phase. */
import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'

/** The story's life-cycle phase: `progress` is a fraction from 0 to 1. */
export interface StoryPhase {
  phase: string
  progress: number
  description: string
  can_advance: boolean
}

/** One book on one page: phase, plot spine, chronicle, chapter digest, ledger size and evolution snapshots. */
export interface StoryEvolutionReadModel {
  novel_id: string
  schema_version: string
  life_cycle?: Partial<StoryPhase>
  plot_spine?: {
    storylines?: Array<Record<string, unknown>>
    plot_arc?: Record<string, unknown> | null
    confluence_points?: unknown[]
  }
  chronotope?: { rows?: unknown[]; max_chapter_in_book?: number; note?: string }
  chapters_digest?: unknown[]
  subtext_surface?: { foreshadow_ledger_count?: number }
  evolution_surface?: {
    active_snapshot?: {
      snapshot_id: string
      chapter_number: number
      status: string
      schema_version: string
      summary: string
    } | null
    counts?: { active?: number; stale?: number; blocked?: number }
    recent_gate_risks?: unknown[]
    required_continuations?: string[]
  }
}

export const narrativeEngineApi = {
  getStoryEvolution: (novelId: string, options: RequestOptions = {}) =>
    apiClient.get<StoryEvolutionReadModel>(
      clientPath('novels', novelId, 'narrative-engine', 'story-evolution'),
      options,
    ),
}

export const storyPhaseApi = {
  get: (novelId: string, options: RequestOptions = {}) =>
    apiClient.get<StoryPhase>(clientPath('novels', novelId, 'story-phase'), options),
}
