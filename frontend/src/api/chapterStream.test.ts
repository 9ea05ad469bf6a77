import { afterEach, describe, expect, it, vi } from 'vitest'
import { subscribeStream, type ChapterStreamHandlers } from './chapterStream'
import { HttpError } from './http/httpClient'
import { dataObjectsOfFrame, SseFrameBuffer } from './http/sseFrames'

afterEach(() => vi.unstubAllGlobals())

describe('SseFrameBuffer', () => {
  it('completes a frame only when its blank line arrives, across reads', () => {
    const buffer = new SseFrameBuffer()
    expect(buffer.push('data: {"type":"chapter_st')).toEqual([])
    expect(buffer.push('art"}\n')).toEqual([])
    expect(buffer.push('\ndata: {"a":1}\r\n\r\ndata: tail')).toEqual([
      'data: {"type":"chapter_start"}',
      'data: {"a":1}',
    ])
    expect(buffer.flush()).toEqual(['data: tail'])
  })

  it('drops data lines that do not parse and keeps the rest of the frame', () => {
    expect(dataObjectsOfFrame('event: x\ndata: {broken\ndata: {"type":"heartbeat"}\ndata:{"no":"blank"}')).toEqual([
      { type: 'heartbeat' },
    ])
  })
})

function streamOf(pieces: string[], status = 200): Response {
  const encoder = new TextEncoder()
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const piece of pieces) controller.enqueue(encoder.encode(piece))
      controller.close()
    },
  })
  return new Response(body, { status })
}

function recorder() {
  const calls: unknown[][] = []
  const handlers: ChapterStreamHandlers = {}
  for (const name of [
    'onConnected',
    'onDisconnected',
    'onError',
    'onChapterStart',
    'onChapterChunk',
    'onAutopilotStopped',
    'onPausedForReview',
    'onStreamEnd',
  ] as const) {
    handlers[name] = ((...args: unknown[]) => calls.push([name, ...args])) as never
  }
  const ended = new Promise<void>((resolve) => {
    const end = handlers.onStreamEnd!
    const disconnected = handlers.onDisconnected!
    handlers.onStreamEnd = (reason) => (end(reason), resolve())
    handlers.onDisconnected = () => (disconnected(), resolve())
  })
  return { calls, handlers, ended }
}

describe('subscribeStream', () => {
  it('dispatches chapter events from frames split across reads, and ends with the announced reason', async () => {
    const frame = (value: object) => `data: ${JSON.stringify(value)}\n\n`
    const text =
      frame({ type: 'connected' }) +
      frame({ type: 'chapter_start', metadata: { chapter_number: 3 } }) +
      frame({ type: 'chapter_start', metadata: { chapter_number: 0 } }) +
      'data: {not json}\n\n' +
      frame({ type: 'chapter_chunk', metadata: { chunk: '夜雨', beat_index: 2 } }) +
      frame({ type: 'chapter_chunk', metadata: { content: '全文快照' } }) +
      frame({ type: 'chapter_chunk', metadata: { content: '', chunk: '' } }) +
      frame({ type: 'autopilot_stopped', message: '自动驾驶已停止: stopped' })
    const cut = text.indexOf('夜雨') + 1
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => streamOf([text.slice(0, cut), text.slice(cut)])),
    )
    const { calls, handlers, ended } = recorder()
    subscribeStream('n 1', handlers)
    await ended
    expect(calls).toEqual([
      ['onConnected'],
      ['onChapterStart', 3],
      ['onChapterChunk', { content: '夜雨', beatIndex: 2, isSnapshot: false }],
      ['onChapterChunk', { content: '全文快照', beatIndex: 0, isSnapshot: true }],
      ['onAutopilotStopped', '自动驾驶已停止: stopped'],
      ['onStreamEnd', 'stopped'],
    ])
    const [url, init] = vi.mocked(fetch).mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('/api/v1/autopilot/n%201/chapter-stream')
    expect(init.headers).toMatchObject({ Accept: 'text/event-stream' })
  })

  it('reports a failing status as an error, then a disconnect; a quiet stream ends as idle', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('nope', { status: 503 })),
    )
    const failing = recorder()
    subscribeStream('n1', failing.handlers)
    await failing.ended
    expect(failing.calls.map((call) => call[0])).toEqual(['onError', 'onDisconnected'])
    expect(failing.calls[0]?.[1]).toBeInstanceOf(HttpError)
    expect(failing.calls[0]?.[1]).toMatchObject({ status: 503, body: 'nope' })

    vi.stubGlobal(
      'fetch',
      vi.fn(async () => streamOf(['data: {"type":"heartbeat"}\n\n'])),
    )
    const quiet = recorder()
    subscribeStream('n1', quiet.handlers)
    await quiet.ended
    expect(quiet.calls).toEqual([['onConnected'], ['onStreamEnd', 'idle']])
  })
})
