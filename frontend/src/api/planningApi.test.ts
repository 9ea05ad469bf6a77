import { afterEach, describe, expect, it, vi } from 'vitest'
import { resetIncidentCenter } from '../incidents/incidentCenter'
import { namedEventOfFrame } from './http/sseFrames'
import { planningApi, streamActChapters, streamMacroPlan, streamMacroProgress } from './planningApi'

const encoder = new TextEncoder()
let requested: Array<{ url: string; headers: Record<string, string> }>

/** Answers every fetch with a body sent in the given pieces (bytes may split a character). */
function serve(pieces: string[], status = 200) {
  requested = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      requested.push({ url, headers: init.headers as Record<string, string> })
      const bytes = pieces.map((piece) => encoder.encode(piece))
      const body = new ReadableStream<Uint8Array>({
        start(controller) {
          for (const chunk of bytes) controller.enqueue(chunk)
          controller.close()
        },
      })
      return new Response(status === 200 ? body : 'missing', { status })
    }),
  )
}

afterEach(() => {
  vi.unstubAllGlobals()
  resetIncidentCenter()
})

function progressEvents(pieces: string[]): Promise<string[]> {
  serve(pieces)
  const seen: string[] = []
  return new Promise((resolve) => {
    streamMacroProgress('n1', {
      onStatus: (data) => seen.push(`status:${String(data.message)}`),
      onChunk: (text) => seen.push(`chunk:${text}`),
      onNode: (data) => seen.push(`node:${String(data.title)}`),
      onHeartbeat: (tick) => seen.push(`heartbeat:${tick}`),
      onDone: () => seen.push('done'),
      onTerminal: (status, message) => seen.push(`terminal:${status}:${message ?? '-'}`),
      onError: (message) => seen.push(`error:${message}`),
      onStreamClosed: () => resolve(seen),
    })
  })
}

describe('named-event frames', () => {
  it.each([
    ['event and one data line', 'event: status\ndata: {"a":1}', { event: 'status', data: '{"a":1}' }],
    ['no blank after the colons', 'event:node\ndata:{"a":1}', { event: 'node', data: '{"a":1}' }],
    [
      'split data lines joined by a line break',
      'event:node\ndata: {"a":\ndata: 1}',
      { event: 'node', data: '{"a":\n1}' },
    ],
    ['no event line is a message', 'data: {}', { event: 'message', data: '{}' }],
    ['an event without data is nothing', 'event: status', undefined],
  ])('%s', (_name, frame, expected) => {
    expect(namedEventOfFrame(frame)).toEqual(expected)
  })
})

describe('planning stream readers', () => {
  it('read frames across pieces, with CRLF line ends and split data lines, skipping frames without JSON data', async () => {
    // Fault: a CRLF pair split between two reads was taken for two line ends, which cut its frame short.
    const text =
      'event: status\r\ndata: {"message":"开始"}\r\n\r\n' +
      'event:node\r\ndata: {"type":"part",\r\ndata: "title":"第一部"}\r\n\r\n' +
      'event: status\r\n\r\n' +
      'event: chunk\ndata: 不是JSON\n\n' +
      'event: chunk\ndata: {"text":""}\n\n' +
      'event: chunk\ndata: {"text":"模型文字"}\n\n' +
      'event: heartbeat\ndata: {"tick":10}\n\n' +
      'event: done\ndata: {"success":true}\n\n' +
      'event: terminal\ndata: {"status":"completed","message":"完成"}'
    const bytes = encoder.encode(text)
    // Cut inside a multi-byte character and between the two characters of a line's CRLF pair.
    const byteOffset = (marker: string) => encoder.encode(text.slice(0, text.indexOf(marker) + marker.length)).length
    const cuts = [byteOffset('开') - 1, byteOffset('event:node\r'), byteOffset('"part",\r')]
    requested = []
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit) => {
        requested.push({ url, headers: init.headers as Record<string, string> })
        const body = new ReadableStream<Uint8Array>({
          start(controller) {
            for (const [index, start] of [0, ...cuts].entries()) controller.enqueue(bytes.slice(start, cuts[index]))
            controller.close()
          },
        })
        return new Response(body)
      }),
    )
    const seen = await new Promise<string[]>((resolve) => {
      const list: string[] = []
      streamMacroProgress('n1', {
        onStatus: (data) => list.push(`status:${String(data.message)}`),
        onChunk: (chunk) => list.push(`chunk:${chunk}`),
        onNode: (data) => list.push(`node:${String(data.type)}/${String(data.title)}`),
        onHeartbeat: (tick) => list.push(`heartbeat:${tick}`),
        onDone: () => list.push('done'),
        onTerminal: (status, message) => list.push(`terminal:${status}:${message ?? '-'}`),
        onError: (message) => list.push(`error:${message}`),
        onStreamClosed: () => resolve(list),
      })
    })
    expect(seen).toEqual([
      'status:开始',
      'node:part/第一部',
      'chunk:模型文字',
      'heartbeat:10',
      'done',
      'terminal:completed:完成',
    ])
    expect(requested[0]?.url).toBe('/api/v1/planning/novels/n1/macro/progress/stream')
    expect(requested[0]?.headers).toEqual({ Accept: 'text/event-stream', 'Cache-Control': 'no-cache' })
  })

  it('report a terminal frame without status as empty text and close once after an error', async () => {
    expect(await progressEvents(['event: terminal\ndata: {}\n\n'])).toEqual(['terminal::-'])
    serve([], 503)
    const seen = await new Promise<string[]>((resolve) => {
      const list: string[] = []
      streamMacroProgress('n1', {
        onError: (message) => list.push(message),
        onStreamClosed: () => resolve([...list, 'closed']),
      })
    })
    expect(seen).toEqual(['HTTP 503', 'closed'])
  })

  it('answer an unsuccessful act stream with "HTTP {status}" and nothing else; send the count only when above 0', async () => {
    serve([], 404)
    const seen: string[] = []
    await new Promise<void>((resolve) => {
      streamActChapters(
        'act 1',
        {
          onStatus: () => seen.push('status'),
          onChapter: () => seen.push('chapter'),
          onDone: () => seen.push('done'),
          onError: (message) => {
            seen.push(message)
            resolve()
          },
        },
        { chapterCount: 0 },
      )
    })
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(seen).toEqual(['HTTP 404'])
    expect(requested[0]?.url).toBe('/api/v1/planning/acts/act%201/chapters/stream')
    serve(['event: done\ndata: {"chapters":[]}\n\n'])
    await new Promise<void>((resolve) => streamActChapters('a1', { onDone: () => resolve() }, { chapterCount: 5 }))
    expect(requested[0]?.url).toBe('/api/v1/planning/acts/a1/chapters/stream?chapter_count=5')
    serve(['event: done\ndata: {"chapters":[]}\n\n'])
    await new Promise<void>((resolve) =>
      streamActChapters('a1', { onDone: () => resolve() }, { chapterCount: 5, novelId: '书 1' }),
    )
    expect(requested[0]?.url).toBe('/api/v1/planning/acts/a1/chapters/stream?chapter_count=5&novel_id=%E4%B9%A6+1')
  })

  it('pass error frames on with their message, else "未知错误"', async () => {
    const messages: string[] = []
    serve(['event: error\ndata: {"message":"生成失败：超时"}\n\nevent: error\ndata: {}\n\n'])
    await new Promise<void>((resolve) =>
      streamMacroPlan('n1', {
        onError: (message) => {
          messages.push(message)
          if (messages.length === 2) resolve()
        },
      }),
    )
    expect(messages).toEqual(['生成失败：超时', '未知错误'])
    serve([
      'event: chapter\ndata: {"index":0,"title":"甲"}\n\nevent: chapter\ndata: {"index":1}\n\nevent: done\ndata: {"success":true}\n\n',
    ])
    const chapters: unknown[] = []
    await new Promise<void>((resolve) =>
      streamActChapters('a1', { onChapter: (data) => chapters.push(data.index), onDone: () => resolve() }),
    )
    expect(chapters).toEqual([0, 1])
  })

  it('end an aborted reading silently', async () => {
    const seen: string[] = []
    vi.stubGlobal(
      'fetch',
      vi.fn(
        (_url: string, init: RequestInit) =>
          new Promise((_resolve, reject) =>
            init.signal?.addEventListener('abort', () =>
              reject(Object.assign(new Error('aborted'), { name: 'AbortError' })),
            ),
          ),
      ),
    )
    await new Promise<void>((resolve) => {
      const controller = streamMacroProgress('n1', {
        onError: (message) => seen.push(message),
        onStreamClosed: () => resolve(),
      })
      controller.abort()
    })
    expect(seen).toEqual([])
  })
})

describe('planning requests', () => {
  it("go to their routes with the caller's bodies", async () => {
    const calls: string[] = []
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit) => {
        calls.push(`${init.method ?? 'GET'} ${url} ${init.body === undefined ? '' : String(init.body)}`)
        return new Response('{"success":true,"data":{"status":"idle"}}')
      }),
    )
    expect((await planningApi.getMacroProgress('n1'))?.data?.status).toBe('idle')
    await planningApi.confirmMacro('n1', { structure: [{ title: '部' }] })
    await planningApi.confirmActChapters('a1', { chapters: [] })
    await planningApi.confirmActChapters('a1', { chapters: [] }, 'n1')
    await planningApi.getStructure('n1')
    expect(calls).toEqual([
      'GET /api/v1/planning/novels/n1/macro/progress ',
      'POST /api/v1/planning/novels/n1/macro/confirm {"structure":[{"title":"部"}]}',
      'POST /api/v1/planning/acts/a1/chapters/confirm {"chapters":[]}',
      'POST /api/v1/planning/acts/a1/chapters/confirm?novel_id=n1 {"chapters":[]}',
      'GET /api/v1/planning/novels/n1/structure ',
    ])
  })
})
