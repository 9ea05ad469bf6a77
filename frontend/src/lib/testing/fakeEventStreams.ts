/** Stands in for the backend's event streams: every GET the page opens is recorded, and a test plays the server. */
import { vi } from 'vitest'

export interface FakeEventStream {
  readonly url: string
  readonly init: RequestInit
  /** The page aborted the reading, or the server ended it. */
  closed: boolean
  /** Sends one frame: named when `event` is given, else unnamed (an event source's "message"). */
  send(data: string, event?: string): void
  /** The server ends the stream. */
  end(): void
}

export function stubEventStreams() {
  const opened: FakeEventStream[] = []
  const encoder = new TextEncoder()
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError')
      let controller!: ReadableStreamDefaultController<Uint8Array>
      const body = new ReadableStream<Uint8Array>({ start: (given) => void (controller = given) })
      const stream: FakeEventStream = {
        url,
        init,
        closed: false,
        send: (data, event) =>
          controller.enqueue(encoder.encode(`${event ? `event: ${event}\n` : ''}data: ${data}\n\n`)),
        end: () => {
          stream.closed = true
          controller.close()
        },
      }
      init.signal?.addEventListener('abort', () => {
        stream.closed = true
        controller.error(new DOMException('aborted', 'AbortError'))
      })
      opened.push(stream)
      return new Response(body, { status: 200 })
    }),
  )
  return {
    opened,
    /** The streams still open whose address contains `part`. */
    open: (part: string) => opened.filter((stream) => stream.url.includes(part) && !stream.closed),
  }
}
