/**
 * Reader of the autopilot's chapter stream: connects, reads frames as they arrive and dispatches chapter
 * starts, prose chunks and the two ways the stream ends. It never reconnects; its caller decides.
 */
import { readServerEvents } from './http/eventStream'
import { apiPaths } from './http/paths'
import { dataObjectsOfFrame } from './http/sseFrames'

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
export function dispatchChapterStreamEvent(
  event: Record<string, unknown>,
  handlers: ChapterStreamHandlers,
): StreamEndReason | undefined {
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

export function subscribeStream(novelId: string, handlers: ChapterStreamHandlers): AbortController {
  const controller = new AbortController()
  let reason: StreamEndReason | undefined
  const onFrame = (frame: string) => {
    for (const event of dataObjectsOfFrame(frame)) reason = dispatchChapterStreamEvent(event, handlers) ?? reason
  }
  void readServerEvents({
    path: apiPaths.novels.chapterStream(novelId),
    signal: controller.signal,
    onOpen: handlers.onConnected,
    onFrame,
  }).then(
    (outcome) => {
      if (outcome !== 'aborted') handlers.onStreamEnd?.(reason ?? 'idle')
    },
    (error: unknown) => {
      // A refused stream arrives as the client's HttpError, with the status and body of the answer.
      handlers.onError?.(error instanceof Error ? error : new Error('Stream error'))
      handlers.onDisconnected?.()
    },
  )
  return controller
}
