/** The backend calls of story generation that the library, the setup wizard and the workbench share. */
import { apiClient } from './http/clients'
import { postEventStream, type StreamOutcome } from './http/eventStream'
import type { RequestOptions } from './http/httpClient'
import { apiPath, clientPath } from './http/paths'

import type { WorldbuildingDimension } from '../lib/worldbuildingContract'

export { parseGenreWorldFromPremise, type GenreWorld } from '../lib/premise'
export { WORLDBUILDING_DIMENSIONS, type WorldbuildingDimension } from '../lib/worldbuildingContract'

/** Field key to text, per dimension. */
export type WorldbuildingSlices = Record<WorldbuildingDimension, Record<string, string>>

export interface WorldbuildingRecord extends Partial<WorldbuildingSlices> {
  id?: string
  novel_id?: string
  schema_version?: number
  dimensions?: Partial<WorldbuildingSlices>
  created_at?: string
  updated_at?: string
}

const worldbuildingPath = (novelId: string) => clientPath('novels', novelId, 'worldbuilding')

export const worldbuildingApi = {
  /** A failure stays out of the incident notifications: a book without worldbuilding is a normal state. */
  getWorldbuilding: (novelId: string) =>
    apiClient.get<WorldbuildingRecord>(worldbuildingPath(novelId), { silentGlobalFeedback: true }),
  updateWorldbuilding: (novelId: string, body: Partial<WorldbuildingSlices>) =>
    apiClient.put<WorldbuildingRecord>(worldbuildingPath(novelId), body),
}

/** A stage of the plot outline; further members ride along. */
export interface PlotOutlineStageItem {
  phase?: string
  label?: string
  range_percent?: string
  chapter_start?: number | null
  chapter_end?: number | null
  summary?: string
  key_goals?: string[]
  [field: string]: unknown
}

export interface PlotOutlineItem {
  main_story_overview?: string
  core_conflict?: string
  expected_ending?: string
  stage_plan?: PlotOutlineStageItem[]
  [field: string]: unknown
}

export interface PlotOutlineAnswer {
  plot_outline?: PlotOutlineItem | null
  invocation_session_id?: string
  invocation_next_action?: string
}

/** Generating the outline in one request waits for the model; the backend answers within this time. */
export const PLOT_OUTLINE_TIMEOUT_MS = 400000

const novelPath = (novelId: string, ...rest: string[]) => clientPath('novels', novelId, ...rest)

export const workflowApi = {
  getStorylines: (novelId: string) => apiClient.get<Record<string, unknown>[]>(novelPath(novelId, 'storylines')),
  createStoryline: (novelId: string, body: Record<string, unknown>) =>
    apiClient.post<Record<string, unknown>>(novelPath(novelId, 'storylines'), body),
  getPlotOutline: (novelId: string, options?: RequestOptions) =>
    apiClient.get<PlotOutlineAnswer>(novelPath(novelId, 'setup', 'plot-outline'), options),
  savePlotOutline: (novelId: string, outline: PlotOutlineItem) =>
    apiClient.put<PlotOutlineAnswer>(novelPath(novelId, 'setup', 'plot-outline'), { plot_outline: outline }),
  generatePlotOutline: (novelId: string, signal?: AbortSignal) =>
    apiClient.post<PlotOutlineAnswer>(
      novelPath(novelId, 'setup', 'generate-plot-outline'),
      {},
      { timeout: PLOT_OUTLINE_TIMEOUT_MS, signal },
    ),
}

export const confluencePointApi = {
  list: (novelId: string) => apiClient.get<Record<string, unknown>[]>(novelPath(novelId, 'confluence-points')),
  create: (novelId: string, body: Record<string, unknown>) =>
    apiClient.post<Record<string, unknown>>(novelPath(novelId, 'confluence-points'), body),
}

export const retrieveContext = (
  novelId: string,
  chapterNumber: number,
  outline: string,
  maxTokens = 16000,
  sceneDirectorResult?: unknown,
) =>
  apiClient.post<Record<string, unknown>>(novelPath(novelId, 'context', 'retrieve'), {
    chapter_number: chapterNumber,
    outline,
    max_tokens: maxTokens,
    scene_director_result: sceneDirectorResult,
  })

export const analyzeScene = (novelId: string, chapterNumber: number, outline: string) =>
  apiClient.post<Record<string, unknown>>(novelPath(novelId, 'scene-director', 'analyze'), {
    chapter_number: chapterNumber,
    outline,
  })

export const createChapterDraftSnapshot = (
  novelId: string,
  chapterNumber: number,
  source = 'pre_regen',
  options?: RequestOptions,
) =>
  apiClient.post<Record<string, unknown>>(
    novelPath(novelId, 'chapters', String(chapterNumber), 'drafts'),
    { source },
    options,
  )

/**
 * Keeps `content`, a text the desk holds for the chapter it opened (`chapterId`) but never saved, as one of
 * the chapter's history drafts. Refused (409) when the number holds another chapter now.
 */
export const keepTextAsChapterDraft = (
  novelId: string,
  chapterNumber: number,
  content: string,
  chapterId: string | undefined,
  source = 'unsaved_edits',
  options?: RequestOptions,
) =>
  apiClient.post<Record<string, unknown>>(
    novelPath(novelId, 'chapters', String(chapterNumber), 'drafts'),
    chapterId ? { source, content, chapter_id: chapterId } : { source, content },
    options,
  )

/** A kept version of a chapter's text (a history draft). */
export interface ChapterDraft {
  id: string
  novel_id: string
  chapter_id: string
  chapter_number: number
  content: string
  outline: string
  source: string
  word_count: number
  created_at: string
}

/** The chapter's kept versions, newest first (the backend keeps at most 10). */
export const listChapterDrafts = (novelId: string, chapterNumber: number, options?: RequestOptions) =>
  apiClient.get<ChapterDraft[]>(novelPath(novelId, 'chapters', String(chapterNumber), 'drafts'), options)

// ---- micro-beats -------------------------------------------------------------------------------------------

const BEAT_TEXT_MEMBERS = [
  'location_id',
  'function',
  'pov',
  'visible_action',
  'conflict',
  'delta',
  'handoff_to_next',
  'active_action',
  'emotion_gap',
  'forbidden_drift',
] as const
const BEAT_LIST_MEMBERS = [
  'cast_refs',
  'location_refs',
  'prop_refs',
  'knowledge_refs',
  'must_include',
  'must_not_include',
] as const

export interface NormalizedBeat {
  description: string
  target_words: number
  focus: string
  [member: string]: string | number | string[]
}

function beatList(value: unknown): string[] | undefined {
  if (Array.isArray(value)) {
    const items = value.map((item) => String(item ?? '').trim()).filter(Boolean)
    return items.length ? items : undefined
  }
  return typeof value === 'string' && value.trim() ? [value.trim()] : undefined
}

function beatNumber(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0
  if (typeof value === 'string' && value.trim()) {
    const number = Number(value)
    return Number.isFinite(number) ? number : 0
  }
  return 0
}

export function normalizeBeats(beats: unknown): NormalizedBeat[] {
  if (!Array.isArray(beats)) return []
  const result: NormalizedBeat[] = []
  for (const entry of beats) {
    if (!entry || typeof entry !== 'object' || Array.isArray(entry)) continue
    const beat = entry as Record<string, unknown>
    const source = ['description', 'text', 'intent', 'scene_goal']
      .map((key) => beat[key])
      .find((value) => value !== undefined && value !== null)
    if (source === undefined) continue
    const description = String(source).trim()
    if (!description) continue
    const focusSource = beat.focus ?? beat.type
    const focus = typeof focusSource === 'string' && focusSource.trim() ? focusSource.trim() : 'pacing'
    const normalized: NormalizedBeat = { description, target_words: beatNumber(beat.target_words), focus }
    for (const key of BEAT_TEXT_MEMBERS) if (typeof beat[key] === 'string') normalized[key] = beat[key] as string
    for (const key of BEAT_LIST_MEMBERS) {
      const list = beatList(beat[key])
      if (list) normalized[key] = list
    }
    result.push(normalized)
  }
  return result
}

// ---- the two `data:` stream readers ------------------------------------------------------------------------

const asText = (value: unknown) => (typeof value === 'string' ? value : '')
const asObject = (value: unknown): Record<string, unknown> | undefined =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined

export interface ApprovalRequest {
  session_id: string
  status?: string
  next_action?: string
}

export interface ChapterGenerationResult {
  content: string
  consistency_report: { issues: unknown[]; warnings: unknown[]; suggestions: unknown[]; [field: string]: unknown }
  token_count: number
  output_tokens: number
  total_tokens: number
  chars: number
  beats?: NormalizedBeat[]
  style_warnings?: unknown[]
  ghost_annotations?: unknown
}

export interface ChapterStreamStats {
  chars: number
  chunks: number
  estimated_tokens: number
}

export interface ChapterGenerationHandlers {
  signal?: AbortSignal
  onEvent?: (event: Record<string, unknown>) => void
  onPhase?: (phase: string) => void
  onBeatsGenerated?: (beats: NormalizedBeat[]) => void
  onLLMChunk?: (stage: string, text: string) => void
  onApprovalRequired?: (request: ApprovalRequest) => void
  onChunk?: (text: string, stats: ChapterStreamStats) => void
  onDone?: (result: ChapterGenerationResult) => void
  onError?: (message: string) => void
}

const numberOr = (value: unknown, fallback = 0) =>
  typeof value === 'number' && Number.isFinite(value) ? value : fallback

export function chapterGenerationResult(event: Record<string, unknown>): ChapterGenerationResult {
  const report = asObject(event.consistency_report)
  const result: ChapterGenerationResult = {
    content: asText(event.content),
    consistency_report: (report as ChapterGenerationResult['consistency_report']) ?? {
      issues: [],
      warnings: [],
      suggestions: [],
    },
    token_count: numberOr(event.token_count),
    output_tokens: numberOr(event.output_tokens),
    total_tokens: numberOr(event.total_tokens),
    chars: numberOr(event.chars),
  }
  const beats = normalizeBeats(event.beats)
  if (beats.length) result.beats = beats
  if (Array.isArray(event.style_warnings)) result.style_warnings = event.style_warnings
  if (event.ghost_annotations !== undefined) result.ghost_annotations = event.ghost_annotations
  return result
}

/** Dispatches one chapter-stream event; returns true when it ends the stream. */
export function dispatchChapterGenerationEvent(
  event: Record<string, unknown>,
  handlers: ChapterGenerationHandlers,
): boolean {
  handlers.onEvent?.(event)
  switch (event.type) {
    case 'phase':
      handlers.onPhase?.(asText(event.phase))
      return false
    case 'beats_generated':
      handlers.onBeatsGenerated?.(normalizeBeats(event.beats))
      return false
    case 'llm_chunk':
      handlers.onLLMChunk?.(asText(event.stage), asText(event.text))
      return false
    case 'approval_required': {
      const sessionId = asText(event.session_id)
      if (sessionId) {
        const request: ApprovalRequest = { session_id: sessionId }
        if (typeof event.status === 'string') request.status = event.status
        if (typeof event.next_action === 'string') request.next_action = event.next_action
        handlers.onApprovalRequired?.(request)
      }
      return true
    }
    case 'chunk': {
      const stats = asObject(event.stats) ?? {}
      handlers.onChunk?.(asText(event.text), {
        chars: numberOr(stats.chars),
        chunks: numberOr(stats.chunks),
        estimated_tokens: numberOr(stats.estimated_tokens),
      })
      return false
    }
    case 'done':
      handlers.onDone?.(chapterGenerationResult(event))
      return true
    case 'error':
      handlers.onError?.(asText(event.message) || '生成失败')
      return true
    default:
      return false
  }
}

export function streamChapterGeneration(
  novelId: string,
  body: Record<string, unknown>,
  handlers: ChapterGenerationHandlers,
): Promise<StreamOutcome> {
  return postEventStream({
    path: apiPath('novels', novelId, 'generate-chapter-stream'),
    body,
    signal: handlers.signal,
    onError: (message) => handlers.onError?.(message),
    onEvent: ({ data }) => dispatchChapterGenerationEvent(data, handlers),
  })
}

export interface PlotOutlineStreamHandlers {
  signal?: AbortSignal
  onEvent?: (event: Record<string, unknown>) => void
  onPhase?: (message: string) => void
  onApprovalRequired?: (request: ApprovalRequest) => void
  onDone?: (outline: PlotOutlineItem | undefined) => void
  onError?: (message: string) => void
}

/** Dispatches one plot-outline stream event; returns true when it ends the stream. */
export function dispatchPlotOutlineEvent(event: Record<string, unknown>, handlers: PlotOutlineStreamHandlers): boolean {
  handlers.onEvent?.(event)
  switch (event.type) {
    case 'phase':
      handlers.onPhase?.(asText(event.message))
      return false
    case 'approval_required':
      handlers.onApprovalRequired?.({
        session_id: asText(event.session_id),
        status: asText(event.status),
        next_action: asText(event.next_action),
      })
      return false
    case 'done':
      handlers.onDone?.(asObject(event.plot_outline) as PlotOutlineItem | undefined)
      return true
    case 'error':
      handlers.onError?.(asText(event.message) || '生成失败')
      return true
    default:
      return false
  }
}

export function streamPlotOutlineGeneration(
  novelId: string,
  handlers: PlotOutlineStreamHandlers,
): Promise<StreamOutcome> {
  return postEventStream({
    path: apiPath('novels', novelId, 'setup', 'generate-plot-outline-stream'),
    signal: handlers.signal,
    onError: (message) => handlers.onError?.(message),
    onEvent: ({ data }) => dispatchPlotOutlineEvent(data, handlers),
  })
}
