/**
 * Reader of the autopilot's chapter stream: connects, reads frames as they arrive and dispatches chapter
 * starts, prose chunks and the two ways the stream ends. It never reconnects; its caller decides.
 */
import { backendFetch, resolveHttpUrl } from './http/clients'
import { apiPaths } from './http/paths'
import { dataObjectsOfFrame, SseFrameBuffer } from './http/sseFrames'

export interface ChapterChunk {
  content: string
  beatIndex: number
  isSnapshot: boolean
}

export type StreamEndReason = 'stopped' | 'review' | 'idle'

export interface ChapterStreamHandlers {
  onConnected?: () => void
  onDisconnected?: () => void
  onError?: (error: Error) => void
  onChapterStart?: (chapterNumber: number) => void
  onChapterChunk?: (chunk: ChapterChunk) => void
  onAutopilotStopped?: (message: string) => void
  onPausedForReview?: () => void
  onStreamEnd?: (reason: StreamEndReason) => void
}

const asRecord = (value: unknown): Record<string, unknown> =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {}

/** Routes one stream event to its handler; returns the end reason the event announces, if any. */
export function dispatchChapterStreamEvent(event: Record<string, unknown>, handlers: ChapterStreamHandlers): StreamEndReason | undefined {
  const metadata = asRecord(event.metadata)
  switch (event.type) {
    case 'chapter_start': {
      const number = metadata.chapter_number
      if (number !== undefined && number !== null && number !== 0) handlers.onChapterStart?.(Number(number))
      return undefined
    }
    case 'chapter_chunk': {
      const beatIndex = typeof metadata.beat_index === 'number' ? metadata.beat_index : 0
      if (typeof metadata.content === 'string' && metadata.content !== '') {
        handlers.onChapterChunk?.({ content: metadata.content, beatIndex, isSnapshot: true })
      } else if (typeof metadata.chunk === 'string' && metadata.chunk !== '') {
        handlers.onChapterChunk?.({ content: metadata.chunk, beatIndex, isSnapshot: false })
      }
      return undefined
    }
    case 'autopilot_stopped':
      handlers.onAutopilotStopped?.(typeof event.message === 'string' ? event.message : '')
      return 'stopped'
    case 'paused_for_review':
      handlers.onPausedForReview?.()
      return 'review'
    default:
      return undefined
  }
}

function isAbort(error: unknown): boolean {
  return typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'AbortError'
}

export function subscribeStream(novelId: string, handlers: ChapterStreamHandlers): AbortController {
  const controller = new AbortController()
  void (async () => {
    try {
      const response = await backendFetch(resolveHttpUrl(apiPaths.novels.chapterStream(novelId)), {
        headers: { Accept: 'text/event-stream', 'Cache-Control': 'no-cache' },
        signal: controller.signal,
      })
      if (!response.ok || !response.body) {
        handlers.onError?.(new Error(`HTTP ${response.status}`))
        handlers.onDisconnected?.()
        return
      }
      handlers.onConnected?.()
      const reader = response.body.getReader()
      const decoder = new TextDecoder('utf-8')
      const frames = new SseFrameBuffer()
      let reason: StreamEndReason | undefined
      const handle = (list: string[]) => {
        for (const frame of list) {
          for (const event of dataObjectsOfFrame(frame)) reason = dispatchChapterStreamEvent(event, handlers) ?? reason
        }
      }
      for (;;) {
        const { value, done } = await reader.read()
        if (done) break
        handle(frames.push(decoder.decode(value, { stream: true })))
      }
      handle(frames.push(decoder.decode()))
      handle(frames.flush())
      if (controller.signal.aborted) return
      handlers.onStreamEnd?.(reason ?? 'idle')
    } catch (error) {
      if (isAbort(error) || controller.signal.aborted) return
      handlers.onError?.(error instanceof Error ? error : new Error('Stream error'))
      handlers.onDisconnected?.()
    }
  })()
  return controller
}
