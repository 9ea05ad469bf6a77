/** The book's story bible: reading, creating, saving it whole, and starting its generation. */
import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { postEventStream, type StreamOutcome } from './http/eventStream'
import { apiPath, clientPath, withQuery } from './http/paths'
import type { BibleCharacterLike } from '../lib/characterRelations'

/** The whole generation of a bible runs several model calls; the backend answers within this time. */
export const BIBLE_LONG_TIMEOUT_MS = 400000

export interface BibleCharacter extends BibleCharacterLike {
  id: string
  name: string
  description: string
  relationships: unknown[]
}

export interface BibleLocation {
  id: string
  name: string
  description: string
  location_type: string
  parent_id?: string | null
  [field: string]: unknown
}

export interface BibleStyleNote {
  id: string
  category: string
  content: string
}

/** The stored bible; entries keep every field the backend sends, so a save hands them back unchanged. */
export interface BibleRecord {
  id?: string
  novel_id?: string
  characters?: BibleCharacter[]
  world_settings?: Record<string, unknown>[]
  locations?: BibleLocation[]
  timeline_notes?: Record<string, unknown>[]
  style_notes?: BibleStyleNote[]
  style?: string
  [field: string]: unknown
}

/** The whole content a save replaces; a list left out is emptied by the backend. */
export interface BibleContent {
  characters: Record<string, unknown>[]
  world_settings: Record<string, unknown>[]
  locations: Record<string, unknown>[]
  timeline_notes: Record<string, unknown>[]
  style_notes: BibleStyleNote[]
}

export interface BibleGenerationAnswer {
  message?: string
  status?: string
  status_url?: string
  session_id?: string
  next_action?: string
  [field: string]: unknown
}

/** The bible's state with the progress and the last failure (in Chinese) of a background generation. */
export interface BibleGenerationStatus {
  exists?: boolean
  ready?: boolean
  generating?: boolean
  error?: string | null
  error_stage?: string | null
  [field: string]: unknown
}

const biblePath = (novelId: string, ...rest: string[]) => clientPath('bible', 'novels', novelId, 'bible', ...rest)

export const bibleApi = {
  createBible: (novelId: string, bibleId: string, options?: RequestOptions) =>
    apiClient.post<BibleRecord>(biblePath(novelId), { bible_id: bibleId, novel_id: novelId }, options),
  getBible: (novelId: string, options?: RequestOptions) => apiClient.get<BibleRecord>(biblePath(novelId), options),
  listCharacters: (novelId: string) => apiClient.get<BibleCharacter[]>(biblePath(novelId, 'characters')),
  updateBible: (novelId: string, content: BibleContent) => apiClient.put<BibleRecord>(biblePath(novelId), content),
  getGenerationStatus: (novelId: string) => apiClient.get<BibleGenerationStatus>(biblePath(novelId, 'status')),
  generateBible: (novelId: string, stage = 'all') =>
    apiClient.post<BibleGenerationAnswer>(
      withQuery(clientPath('bible', 'novels', novelId, 'generate'), { stage }),
      {},
      { timeout: BIBLE_LONG_TIMEOUT_MS },
    ),
}

export type BibleStage = 'worldbuilding' | 'characters' | 'locations' | 'all'

export interface BibleStreamHandlers {
  signal?: AbortSignal
  onPhase?: (phase: string, message: string) => void
  /** A `data` event, by its `type`; "approval_required" ends the stream after this call. */
  onData?: (data: Record<string, unknown>) => void
  onDone?: (message: string) => void
  onError?: (message: string) => void
  /** The model has not answered yet ("等待模型响应"); repeated while it stays silent. */
  onHeartbeat?: (message: string) => void
}

const text = (value: unknown) => (typeof value === 'string' ? value : '')

/**
 * Runs one stage of the bible generation as a stream. Resolves with how it ended, so a stream that stops
 * without `done` or `error` (outcome "exhausted") can be told apart from a finished one.
 */
export function streamBibleGeneration(
  novelId: string,
  stage: BibleStage,
  handlers: BibleStreamHandlers,
): Promise<StreamOutcome> {
  return postEventStream({
    path: withQuery(apiPath('bible', 'novels', novelId, 'generate-stream'), { stage }),
    signal: handlers.signal,
    onError: (message) => handlers.onError?.(message),
    onEvent: ({ event, data }) => {
      switch (event || text(data.type)) {
        case 'phase':
          handlers.onPhase?.(text(data.phase), text(data.message))
          return false
        case 'data':
          handlers.onData?.(data)
          return data.type === 'approval_required'
        case 'heartbeat':
          handlers.onHeartbeat?.(text(data.message) || '等待模型响应')
          return false
        case 'done':
          handlers.onDone?.(text(data.message))
          return true
        case 'error':
          handlers.onError?.(text(data.message) || '生成失败')
          return true
        default:
          return false
      }
    },
  })
}
