/**
 * Reader of a named-event stream: GETs the path, cuts the body into frames as it arrives and hands each event
 * with JSON object data to its dispatcher. Frames without data or with data that is not a JSON object are
 * skipped; the stream goes on.
 */
import { backendFetch, resolveHttpUrl } from './clients'
import { namedEventOfFrame, SseFrameBuffer } from './sseFrames'

export type EventData = Record<string, unknown>

export interface NamedEventReader {
  dispatch: (event: string, data: EventData) => void
  /** Events after which the reader waits for the next painted frame, so a burst is drawn one by one. */
  pacedEvents?: ReadonlySet<string>
  onError?: (message: string) => void
  /** Called once when the reading ends for any reason, after any error. */
  onClosed?: () => void
}

const isObject = (value: unknown): value is EventData => typeof value === 'object' && value !== null && !Array.isArray(value)

const nextPaint = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => resolve())
    else setTimeout(resolve, 0)
  })

const isAbort = (error: unknown) => isObject(error) && error.name === 'AbortError'

/** Starts reading in the background and returns the controller that aborts it; an abort ends silently. */
export function readNamedEvents(path: string, reader: NamedEventReader): AbortController {
  const controller = new AbortController()
  const { signal } = controller
  const handle = async (frames: string[]) => {
    for (const frame of frames) {
      if (signal.aborted) return
      const named = namedEventOfFrame(frame)
      if (!named) continue
      let data: unknown
      try {
        data = JSON.parse(named.data)
      } catch {
        continue
      }
      if (!isObject(data)) continue
      reader.dispatch(named.event, data)
      if (reader.pacedEvents?.has(named.event)) await nextPaint()
    }
  }
  void (async () => {
    try {
      const response = await backendFetch(resolveHttpUrl(path), {
        headers: { Accept: 'text/event-stream', 'Cache-Control': 'no-cache' },
        signal,
      })
      if (!response.ok || !response.body) {
        reader.onError?.(`HTTP ${response.status}`)
        return
      }
      const body = response.body.getReader()
      const decoder = new TextDecoder('utf-8')
      const buffer = new SseFrameBuffer()
      for (;;) {
        const { value, done } = await body.read()
        if (done) break
        await handle(buffer.push(decoder.decode(value, { stream: true })))
      }
      await handle(buffer.push(decoder.decode()))
      await handle(buffer.flush())
    } catch (error) {
      if (!signal.aborted && !isAbort(error)) reader.onError?.(error instanceof Error && error.message ? error.message : '连接失败')
    } finally {
      reader.onClosed?.()
    }
  })()
  return controller
}
