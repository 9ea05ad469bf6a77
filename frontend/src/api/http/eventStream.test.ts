import { afterEach, describe, expect, it, vi } from 'vitest'
import { embeddingApi } from '../embeddingApi'
import { HttpError } from './httpClient'
import {
  openEventStream,
  postEventStream,
  readNamedEvents,
  readServerEvents,
  STREAM_CONNECTION_FAILED,
  type EventData,
} from './eventStream'

afterEach(() => vi.unstubAllGlobals())

/** An answer whose body arrives in `pieces`, each one network read. */
function streamOf(pieces: string[], init: ResponseInit = { status: 200 }): Response {
  const encoder = new TextEncoder()
  return new Response(
    new ReadableStream<Uint8Array>({
      start(controller) {
        for (const piece of pieces) controller.enqueue(encoder.encode(piece))
        controller.close()
      },
    }),
    init,
  )
}

/** An answer that opens and then sends nothing until its request is aborted. */
function silentStream() {
  return vi.fn(async (_url: string, init: RequestInit) => {
    if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError')
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        init.signal?.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')))
      },
    })
    return new Response(body, { status: 200 })
  })
}

const lastCall = () => vi.mocked(fetch).mock.calls.at(-1) as unknown as [string, RequestInit]

describe('readServerEvents', () => {
  it('hands on whole frames across reads, CRLF pairs cut between reads, and a last frame without its blank line', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => streamOf(['data: {"a":', '1}\r', '\n\r\nevent: x\ndata: 2\n', '\ndata: tail'])),
    )
    const frames: string[] = []
    const opened = vi.fn()
    const outcome = await readServerEvents({
      path: '/api/v1/s',
      signal: new AbortController().signal,
      onOpen: opened,
      onFrame: (frame) => void frames.push(frame),
    })
    expect(outcome).toBe('exhausted')
    expect(frames).toEqual(['data: {"a":1}', 'event: x\ndata: 2', 'data: tail'])
    expect(opened).toHaveBeenCalledOnce()
  })

  it.each([
    ['GET', undefined, 'no-cache', null, undefined],
    ['POST', { stage: 'all' }, null, 'application/json', '{"stage":"all"}'],
    ['POST', undefined, null, null, undefined],
  ] as const)('a %s with body %o asks for an event stream', async (method, body, cache, type, sent) => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => streamOf([])),
    )
    await readServerEvents({
      path: '/api/v1/s',
      method,
      body,
      signal: new AbortController().signal,
      onFrame: () => undefined,
    })
    const [url, init] = lastCall()
    const headers = new Headers(init.headers)
    expect([
      url,
      init.method,
      headers.get('Accept'),
      headers.get('Cache-Control'),
      headers.get('Content-Type'),
      init.body,
    ]).toEqual(['/api/v1/s', method, 'text/event-stream', cache, type, sent])
  })

  it('stops at the frame its caller ends it with, and an abort ends it silently at any point', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => streamOf(['data: 1\n\ndata: 2\n\ndata: 3\n\n'])),
    )
    const seen: string[] = []
    const ended = await readServerEvents({
      path: '/api/v1/s',
      signal: new AbortController().signal,
      onFrame: (frame) => (seen.push(frame), frame === 'data: 2'),
    })
    expect([ended, seen]).toEqual(['ended', ['data: 1', 'data: 2']])

    vi.stubGlobal('fetch', silentStream())
    const controller = new AbortController()
    const reading = readServerEvents({ path: '/api/v1/s', signal: controller.signal, onFrame: () => undefined })
    await vi.waitFor(() => expect(fetch).toHaveBeenCalled())
    controller.abort()
    await expect(reading).resolves.toBe('aborted')

    const before = new AbortController()
    before.abort()
    await expect(
      readServerEvents({ path: '/api/v1/s', signal: before.signal, onFrame: () => undefined }),
    ).resolves.toBe('aborted')
  })

  it('rejects with the one HttpError when the stream is refused, carrying its body', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{"detail":"小说不存在"}', { status: 404 })),
    )
    const failure = await readServerEvents({
      path: '/api/v1/s',
      signal: new AbortController().signal,
      onFrame: () => undefined,
    }).catch((error: unknown) => error)
    expect(failure).toBeInstanceOf(HttpError)
    expect(failure).toMatchObject({ status: 404, body: { detail: '小说不存在' } })
  })
})

describe('the readers over it keep their own failure texts', () => {
  const refusedEnvelope = () =>
    new Response(
      '{"detail":"故事圣经生成失败：模型服务拒绝了 API 密钥（HTTP 401），请检查密钥","code":"MODEL_KEY_REFUSED"}',
      { status: 502 },
    )
  const cases: Array<[string, () => Promise<Response>, string, string]> = [
    [
      'a refusal with an envelope',
      async () => refusedEnvelope(),
      '故事圣经生成失败：模型服务拒绝了 API 密钥，请检查密钥',
      'HTTP 502',
    ],
    ['a refusal with no body', async () => new Response(null, { status: 503 }), 'HTTP 503', 'HTTP 503'],
    [
      'a refusal with a plain text',
      async () => new Response('bad gateway', { status: 502 }),
      'bad gateway',
      'HTTP 502',
    ],
    [
      'an unreachable backend',
      async () => Promise.reject(new TypeError('Failed to fetch')),
      'Failed to fetch',
      'Failed to fetch',
    ],
    [
      'a failure that says nothing',
      async () => Promise.reject(new TypeError('')),
      STREAM_CONNECTION_FAILED,
      '连接失败',
    ],
  ]

  it.each(cases)('%s', async (_name, answer, posted, named) => {
    vi.stubGlobal('fetch', vi.fn(answer))
    const postErrors: string[] = []
    await expect(
      postEventStream({ path: '/api/v1/p', onEvent: () => false, onError: (text) => postErrors.push(text) }),
    ).resolves.toBe('failed')
    expect(postErrors).toEqual([posted])

    const namedErrors: string[] = []
    const closed = new Promise<void>((resolve) =>
      readNamedEvents('/api/v1/n', {
        dispatch: () => undefined,
        onError: (text) => namedErrors.push(text),
        onClosed: resolve,
      }),
    )
    await closed
    expect(namedErrors).toEqual([named])
  })
})

describe('postEventStream', () => {
  it('hands on named events until one ends the stream, and sends an empty object when given no body', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () =>
        streamOf(['event: phase\ndata: {"phase":"a"}\n\ndata: {"type":"done"}\n\ndata: {"type":"late"}\n\n']),
      ),
    )
    const events: unknown[] = []
    const outcome = await postEventStream({
      path: '/api/v1/p',
      onEvent: (event) => (events.push(event), event.data.type === 'done'),
    })
    expect(outcome).toBe('ended')
    expect(events).toEqual([
      { event: 'phase', data: { phase: 'a' } },
      { event: '', data: { type: 'done' } },
    ])
    expect(lastCall()[1].body).toBe('{}')
  })
})

describe('readNamedEvents', () => {
  it('dispatches events with JSON object data only, then closes once', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () =>
        streamOf([
          'event: node\ndata: {"id":1}\n\nevent: x\ndata: [1]\n\nevent: y\ndata: nope\n\nevent: done\ndata: {}\n\n',
        ]),
      ),
    )
    const seen: Array<[string, EventData]> = []
    const onClosed = vi.fn()
    await new Promise<void>((resolve) =>
      readNamedEvents('/api/v1/n', {
        dispatch: (event, data) => seen.push([event, data]),
        onClosed: () => (onClosed(), resolve()),
      }),
    )
    expect(seen).toEqual([
      ['node', { id: 1 }],
      ['done', {}],
    ])
    expect(onClosed).toHaveBeenCalledOnce()
  })
})

describe('the installation stream of the extensions', () => {
  it('hands on each data object, resolves at the end, and throws when aborted', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () =>
        streamOf(['data: {"type":"progress","percent":50}\n\n', 'data: {"type":"done","success":true}']),
      ),
    )
    const events: unknown[] = []
    await embeddingApi.installExtensions((event) => events.push(event), new AbortController().signal)
    expect(events).toEqual([
      { type: 'progress', percent: 50 },
      { type: 'done', success: true },
    ])

    vi.stubGlobal('fetch', silentStream())
    const controller = new AbortController()
    const installing = embeddingApi.installExtensions(() => undefined, controller.signal)
    await vi.waitFor(() => expect(fetch).toHaveBeenCalled())
    controller.abort()
    await expect(installing).rejects.toMatchObject({ name: 'AbortError' })
  })
})

describe('openEventStream', () => {
  const follow = () =>
    new Promise<{ events: string[][]; drops: boolean[] }>((resolve) => {
      const events: string[][] = []
      const drops: boolean[] = []
      openEventStream('/api/v1/e', {
        onEvent: (event, data) => events.push([event, data]),
        onDrop: (refused) => (drops.push(refused), resolve({ events, drops })),
      })
    })

  it('hands on events as an event source names them, then reports the end as a drop', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => streamOf(['event: node\ndata: {"a":1}\n\n: comment\n\ndata: plain\n\n'])),
    )
    await expect(follow()).resolves.toEqual({
      events: [
        ['node', '{"a":1}'],
        ['message', 'plain'],
      ],
      drops: [false],
    })
  })

  it.each([
    ['a refusal, which is not retried', async () => new Response('{"detail":"no"}', { status: 404 }), true],
    ['an unreachable backend', async () => Promise.reject(new TypeError('Failed to fetch')), false],
  ] as const)('reports %s as one drop', async (_name, answer, refused) => {
    vi.stubGlobal('fetch', vi.fn(answer))
    await expect(follow()).resolves.toEqual({ events: [], drops: [refused] })
  })

  it('reports nothing after its owner closed it', async () => {
    vi.stubGlobal('fetch', silentStream())
    const onDrop = vi.fn()
    const stream = openEventStream('/api/v1/e', { onEvent: () => undefined, onDrop })
    await vi.waitFor(() => expect(fetch).toHaveBeenCalled())
    stream.close()
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(onDrop).not.toHaveBeenCalled()
  })
})
