/**
 * The one reader of server-sent events over fetch, through the plain client (streams have no time-out and must be
 * abortable), and the two ways the API reads them: a POST whose events end it (`postEventStream`) and a GET of
 * named events drawn one by one (`readNamedEvents`). An abort always ends a reading silently.
 */
import { plainClient } from './clients'
import { HttpError, isCancel } from './httpClient'
import { namedEventOfFrame, namedEventsOfFrame, SseFrameBuffer, type NamedEvent } from './sseFrames'
import { readableFailureOfBody, readableFailureText } from './failureTexts'

/** How the reading ended: the caller ended it at an event, the body ran out, or it was aborted. */
export type ReadOutcome = 'ended' | 'exhausted' | 'aborted'

export interface ServerEventsRequest {
  /** Absolute API path ("/api/v1/…"). */
  path: string
  method?: 'GET' | 'POST'
  /** A POST's JSON body. */
  body?: unknown
  signal: AbortSignal
  /** Called once the stream answered, before its first frame. */
  onOpen?: () => void
  /** Each frame as it completes; true ends the reading and drops the rest of the body. */
  onFrame: (frame: string) => boolean | void | Promise<boolean | void>
}

const isAbortError = (error: unknown) =>
  isCancel(error) ||
  (typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'AbortError')

/**
 * Reads the stream to its end. Rejects with the failure: an `HttpError` when it could not be opened (a refusing
 * status carries the answer's body), the read's own error when the connection broke; an abort resolves.
 */
export async function readServerEvents(request: ServerEventsRequest): Promise<ReadOutcome> {
  const { signal } = request
  const method = request.method ?? 'GET'
  let response: Response
  try {
    response = await plainClient.request<Response>({
      url: request.path,
      method,
      data: request.body,
      signal,
      responseType: 'raw',
      // A cross-origin GET asked no cache before any reader shared this loop; a POST never did.
      headers:
        method === 'GET'
          ? { Accept: 'text/event-stream', 'Cache-Control': 'no-cache' }
          : { Accept: 'text/event-stream' },
    })
  } catch (error) {
    if (signal.aborted || isAbortError(error)) return 'aborted'
    throw error
  }
  if (!response.body) return signal.aborted ? 'aborted' : 'exhausted'
  request.onOpen?.()
  const reader = response.body.getReader()
  const decoder = new TextDecoder('utf-8')
  const frames = new SseFrameBuffer()
  const deliver = async (list: string[]): Promise<boolean> => {
    for (const frame of list) {
      if (signal.aborted) return false
      if (await request.onFrame(frame)) return true
    }
    return false
  }
  try {
    for (;;) {
      const { value, done } = await reader.read()
      if (done) break
      if (await deliver(frames.push(decoder.decode(value, { stream: true })))) {
        void reader.cancel().catch(() => undefined)
        return 'ended'
      }
    }
    if ((await deliver(frames.push(decoder.decode()))) || (await deliver(frames.flush()))) return 'ended'
    return signal.aborted ? 'aborted' : 'exhausted'
  } catch (error) {
    if (signal.aborted || isAbortError(error)) return 'aborted'
    throw error
  }
}

/** What a failure that came with no answer said (the network's own text), or '' when it said nothing. */
export function unansweredFailureText(error: unknown): string {
  const said = error instanceof HttpError && error.status === undefined ? error.cause : error
  return said instanceof Error ? said.message : ''
}

export const STREAM_CONNECTION_FAILED = '流式连接失败'

export interface EventStreamRequest {
  /** Absolute API path ("/api/v1/…"). */
  path: string
  /** The JSON body; an empty object when none. */
  body?: unknown
  signal?: AbortSignal
  /** Returns true when the event ends the stream. */
  onEvent: (event: NamedEvent) => boolean | void
  onError?: (message: string) => void
}

/** How a POSTed stream ended: an ending event, the body running out without one, a failure, or an abort. */
export type StreamOutcome = ReadOutcome | 'failed'

/** The author's text for a stream that failed: the backend's envelope, else its status, else the network's text. */
function streamFailureText(error: unknown): string {
  if (error instanceof HttpError && error.status !== undefined) {
    return error.body === undefined ? `HTTP ${error.status}` : readableFailureOfBody(error.body).text
  }
  const said = unansweredFailureText(error)
  return said ? readableFailureText(said) : STREAM_CONNECTION_FAILED
}

/** POSTs to an event-stream route and hands each event on until one ends it. Never throws: a failure is one `onError`. */
export async function postEventStream(request: EventStreamRequest): Promise<StreamOutcome> {
  try {
    return await readServerEvents({
      path: request.path,
      method: 'POST',
      body: request.body ?? {},
      signal: request.signal ?? new AbortController().signal,
      onFrame: (frame) => namedEventsOfFrame(frame).some((event) => request.onEvent(event) === true),
    })
  } catch (error) {
    request.onError?.(streamFailureText(error))
    return 'failed'
  }
}

export type EventData = Record<string, unknown>

export interface NamedEventReader {
  dispatch: (event: string, data: EventData) => void
  /** Events after which the reader waits for the next painted frame, so a burst is drawn one by one. */
  pacedEvents?: ReadonlySet<string>
  onError?: (message: string) => void
  /** Called once when the reading ends for any reason, after any error. */
  onClosed?: () => void
}

const isObject = (value: unknown): value is EventData =>
  typeof value === 'object' && value !== null && !Array.isArray(value)

const nextPaint = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => resolve())
    else setTimeout(resolve, 0)
  })

/**
 * GETs a named-event stream in the background and hands each event with JSON object data to its dispatcher
 * (frames without data, or with data that is not a JSON object, are skipped). Returns the controller that aborts it.
 */
export function readNamedEvents(path: string, reader: NamedEventReader): AbortController {
  const controller = new AbortController()
  const onFrame = async (frame: string) => {
    const named = namedEventOfFrame(frame)
    if (!named) return
    let data: unknown
    try {
      data = JSON.parse(named.data)
    } catch {
      return
    }
    if (!isObject(data)) return
    reader.dispatch(named.event, data)
    if (reader.pacedEvents?.has(named.event)) await nextPaint()
  }
  void readServerEvents({ path, signal: controller.signal, onFrame })
    .catch((error: unknown) => {
      if (error instanceof HttpError && error.status !== undefined) reader.onError?.(`HTTP ${error.status}`)
      else reader.onError?.(unansweredFailureText(error) || '连接失败')
    })
    .finally(() => reader.onClosed?.())
  return controller
}

export interface EventStreamHandlers {
  /** The stream answered. */
  onOpen?: () => void
  /** Each event as an event source gives it: its name ("message" when the frame names none) and its data text. */
  onEvent: (event: string, data: string) => void
  /**
   * The stream ended or broke while still open; `refused` when the backend answered with a status outside 2xx
   * (an event source gives up on such a stream, it retries any other). Never called after `close`.
   */
  onDrop?: (refused: boolean) => void
}

export interface OpenEventStream {
  close(): void
}

/**
 * Follows a GET event stream the way an event source would, but through the plain client (so the token goes as
 * a header, never in the address). It does not reconnect: each owner decides when to open it again.
 */
export function openEventStream(path: string, handlers: EventStreamHandlers): OpenEventStream {
  const controller = new AbortController()
  const onFrame = (frame: string) => {
    const named = namedEventOfFrame(frame)
    if (named) handlers.onEvent(named.event, named.data)
  }
  const drop = (refused: boolean) => {
    if (!controller.signal.aborted) handlers.onDrop?.(refused)
  }
  readServerEvents({ path, signal: controller.signal, onOpen: handlers.onOpen, onFrame }).then(
    () => drop(false),
    (error: unknown) => drop(error instanceof HttpError && error.status !== undefined),
  )
  return { close: () => controller.abort() }
}
