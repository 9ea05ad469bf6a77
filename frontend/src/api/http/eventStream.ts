/**
 * POSTs to an event-stream route with fetch (outside the main client: streams have no time-out and must be
 * abortable) and hands each event to the caller until one of them ends the stream. Never throws: every failure
 * arrives as one `onError`; an abort ends silently.
 */
import { backendFetch, resolveHttpUrl } from './clients'
import { namedEventsOfFrame, SseFrameBuffer, type NamedEvent } from './sseFrames'
import { readableFailureOfBody, readableFailureText } from './failureTexts'

export const STREAM_CONNECTION_FAILED = '流式连接失败'

export interface EventStreamRequest {
  /** Absolute API path ("/api/v1/…"). */
  path: string
  body?: string
  signal?: AbortSignal
  /** Returns true when the event ends the stream. */
  onEvent: (event: NamedEvent) => boolean | void
  onError?: (message: string) => void
}

/** How the reading ended: an ending event, the body running out without one, a failure, or an abort. */
export type StreamOutcome = 'ended' | 'exhausted' | 'failed' | 'aborted'

function isAbort(error: unknown, signal?: AbortSignal): boolean {
  return Boolean(signal?.aborted) || (typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'AbortError')
}

export async function postEventStream(request: EventStreamRequest): Promise<StreamOutcome> {
  const { signal } = request
  let reader: ReadableStreamDefaultReader<Uint8Array> | undefined
  try {
    const response = await backendFetch(resolveHttpUrl(request.path), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
      body: request.body ?? '{}',
      signal,
    })
    if (!response.ok || !response.body) {
      const text = await response.text().catch(() => '')
      request.onError?.(text.trim() ? readableFailureOfBody(text).text : `HTTP ${response.status}`)
      return 'failed'
    }
    reader = response.body.getReader()
    const decoder = new TextDecoder('utf-8')
    const frames = new SseFrameBuffer()
    const dispatch = (list: string[]): boolean => {
      for (const frame of list) {
        for (const event of namedEventsOfFrame(frame)) if (request.onEvent(event)) return true
      }
      return false
    }
    for (;;) {
      const { value, done } = await reader.read()
      if (done) break
      if (dispatch(frames.push(decoder.decode(value, { stream: true })))) {
        void reader.cancel().catch(() => undefined)
        return 'ended'
      }
    }
    if (dispatch(frames.push(decoder.decode())) || dispatch(frames.flush())) return 'ended'
    return signal?.aborted ? 'aborted' : 'exhausted'
  } catch (error) {
    if (isAbort(error, signal)) return 'aborted'
    const message = error instanceof Error && error.message ? readableFailureText(error.message) : STREAM_CONNECTION_FAILED
    request.onError?.(message)
    return 'failed'
  }
}
