/** Macro and act planning: the plain requests and the three readers of their named-event streams. */
import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { readNamedEvents, type EventData } from './http/eventStream'
import { apiPath, clientPath, withQuery } from './http/paths'

export type { EventData }

export interface MacroProgress {
  status?: string
  current?: number
  total?: number
  percent?: number
  message?: string
  llm_stream_text?: string
  preview_parts?: unknown
}

export interface MacroPlanHandlers {
  onStatus?: (data: EventData) => void
  onChunk?: (text: string) => void
  onNode?: (data: EventData) => void
  onDone?: (data: EventData) => void
  onError?: (message: string) => void
}

export interface MacroProgressHandlers {
  onStatus?: (data: EventData) => void
  onChunk?: (text: string) => void
  onHeartbeat?: (tick: number) => void
  onNode?: (data: EventData) => void
  onDone?: (data: EventData) => void
  onTerminal?: (status: string, message?: string) => void
  onError?: (message: string) => void
  onStreamClosed?: () => void
}

export interface ActChaptersHandlers {
  onStatus?: (data: EventData) => void
  onChunk?: (text: string) => void
  onChapter?: (data: EventData) => void
  onDone?: (data: EventData) => void
  onError?: (message: string) => void
}

const macroPath = (novelId: string, ...rest: string[]) => ['planning', 'novels', novelId, 'macro', ...rest]
const chunkText = (data: EventData) => (typeof data.text === 'string' ? data.text : '')
const errorText = (data: EventData) => (typeof data.message === 'string' && data.message ? data.message : '未知错误')
const PACED_NODES = new Set(['node'])
const PACED_CHAPTERS = new Set(['chapter'])

/** Gives the status, text and done events that every planning stream sends to their handlers; false for any
 * other event. */
function dispatchCommon(
  event: string,
  data: EventData,
  handlers: Pick<MacroPlanHandlers, 'onStatus' | 'onChunk' | 'onDone'>,
): boolean {
  if (event === 'status') handlers.onStatus?.(data)
  else if (event === 'chunk') {
    const text = chunkText(data)
    if (text) handlers.onChunk?.(text)
  } else if (event === 'done') handlers.onDone?.(data)
  else return false
  return true
}

export function streamMacroPlan(novelId: string, handlers: MacroPlanHandlers = {}): AbortController {
  return readNamedEvents(apiPath(...macroPath(novelId, 'stream')), {
    pacedEvents: PACED_NODES,
    onError: handlers.onError,
    dispatch: (event, data) => {
      if (dispatchCommon(event, data, handlers)) return
      if (event === 'node') handlers.onNode?.(data)
      else if (event === 'error') handlers.onError?.(errorText(data))
    },
  })
}

export function streamMacroProgress(novelId: string, handlers: MacroProgressHandlers = {}): AbortController {
  return readNamedEvents(apiPath(...macroPath(novelId, 'progress', 'stream')), {
    pacedEvents: PACED_NODES,
    onError: handlers.onError,
    onClosed: handlers.onStreamClosed,
    dispatch: (event, data) => {
      if (dispatchCommon(event, data, handlers)) return
      if (event === 'heartbeat') handlers.onHeartbeat?.(Number(data.tick))
      else if (event === 'node') handlers.onNode?.(data)
      else if (event === 'terminal') {
        handlers.onTerminal?.(
          data.status === undefined || data.status === null ? '' : String(data.status),
          data.message === undefined || data.message === null ? undefined : String(data.message),
        )
      }
    },
  })
}

export function streamActChapters(
  actId: string,
  handlers: ActChaptersHandlers = {},
  options: { chapterCount?: number; novelId?: string } = {},
): AbortController {
  const count = options.chapterCount
  const path = withQuery(apiPath('planning', 'acts', actId, 'chapters', 'stream'), {
    chapter_count: count !== undefined && count > 0 ? count : undefined,
    novel_id: options.novelId || undefined,
  })
  return readNamedEvents(path, {
    pacedEvents: PACED_CHAPTERS,
    onError: handlers.onError,
    dispatch: (event, data) => {
      if (dispatchCommon(event, data, handlers)) return
      if (event === 'chapter') handlers.onChapter?.(data)
      else if (event === 'error') handlers.onError?.(errorText(data))
    },
  })
}

export const planningApi = {
  getMacroProgress: (novelId: string, options?: RequestOptions) =>
    apiClient.get<{ success?: boolean; data?: MacroProgress }>(clientPath(...macroPath(novelId, 'progress')), options),
  confirmMacro: (novelId: string, body: { structure: unknown[] }) =>
    apiClient.post<{ success?: boolean; summary?: Record<string, unknown> }>(
      clientPath(...macroPath(novelId, 'confirm')),
      body,
    ),
  confirmActChapters: (actId: string, body: { chapters: unknown[] }, novelId?: string) =>
    apiClient.post<Record<string, unknown>>(
      withQuery(clientPath('planning', 'acts', actId, 'chapters', 'confirm'), { novel_id: novelId || undefined }),
      body,
    ),
  getStructure: (novelId: string) =>
    apiClient.get<{ success?: boolean; data?: unknown }>(clientPath('planning', 'novels', novelId, 'structure')),
  streamMacroPlan,
  streamMacroProgress,
  streamActChapters,
}
