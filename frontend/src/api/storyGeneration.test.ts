import { afterEach, describe, expect, it, vi } from 'vitest'
import { streamBibleGeneration } from './bibleApi'
import {
  normalizeBeats,
  parseGenreWorldFromPremise,
  streamChapterGeneration,
  streamPlotOutlineGeneration,
} from './storyGeneration'

afterEach(() => vi.unstubAllGlobals())

function answer(pieces: string[], status = 200): Response {
  const encoder = new TextEncoder()
  return new Response(
    new ReadableStream<Uint8Array>({
      start(controller) {
        for (const piece of pieces) controller.enqueue(encoder.encode(piece))
        controller.close()
      },
    }),
    { status },
  )
}

const serve = (response: Response | Error) =>
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => {
      if (response instanceof Error) throw response
      return response
    }),
  )

describe('stream readers', () => {
  it('dispatch a last event that lacks its blank line, in order', async () => {
    serve(
      answer([
        'data: {"type":"phase","message":"正在生成剧情总纲"}\n\n',
        'data: {"type":"approval_required","session_id":"s-1","status":"awaiting_pre_call_review"}\n\ndata: {"type":"do',
        'ne"}',
      ]),
    )
    const calls: unknown[] = []
    const outcome = await streamPlotOutlineGeneration('n1', {
      onPhase: (message) => calls.push(['phase', message]),
      onApprovalRequired: (request) => calls.push(['approval', request.session_id, request.status]),
      onDone: (outline) => calls.push(['done', outline]),
    })
    expect(calls).toEqual([
      ['phase', '正在生成剧情总纲'],
      ['approval', 's-1', 'awaiting_pre_call_review'],
      ['done', undefined],
    ])
    expect(outcome).toBe('ended')
  })

  it('end the chapter stream at an approval without a session id, calling nothing for it', async () => {
    serve(answer(['data: {"type":"approval_required","session_id":""}\n\ndata: {"type":"chunk","text":"后来"}\n\n']))
    const onApprovalRequired = vi.fn()
    const onChunk = vi.fn()
    expect(await streamChapterGeneration('n1', {}, { onApprovalRequired, onChunk })).toBe('ended')
    expect(onApprovalRequired).not.toHaveBeenCalled()
    expect(onChunk).not.toHaveBeenCalled()
  })

  it.each([
    ['a refused request', answer(['小说不存在'], 404), '小说不存在'],
    ['a refused request without text', answer([], 500), 'HTTP 500'],
    ['a broken connection', new TypeError(''), '流式连接失败'],
    ['an error event', answer(['data: {"type":"error"}\n\n']), '生成失败'],
  ])('report %s as one error', async (_, response, message) => {
    serve(response)
    const onError = vi.fn()
    await streamPlotOutlineGeneration('n1', { onError })
    expect(onError.mock.calls).toEqual([[message]])
  })

  it('read named bible events and tell a stream that stops without done from a finished one', async () => {
    serve(
      answer([
        'event: phase\ndata: {"phase":"characters","message":"正在生成人物"}\n\nevent: heartbeat\ndata: {"message":"等待模型响应","stage":"characters"}\n\nevent: data\ndata: {"type":"character","content":{"name":"林舟"}}\n\n',
      ]),
    )
    const seen: unknown[] = []
    const outcome = await streamBibleGeneration('n1', 'characters', {
      onPhase: (phase, message) => seen.push([phase, message]),
      onHeartbeat: (message) => seen.push(['heartbeat', message]),
      onData: (data) => seen.push(data.type),
    })
    expect(seen).toEqual([['characters', '正在生成人物'], ['heartbeat', '等待模型响应'], 'character'])
    expect(outcome).toBe('exhausted')
    serve(answer(['event: done\ndata: {"message":"ok"}\n\n']))
    expect(await streamBibleGeneration('n1', 'characters', {})).toBe('ended')
  })

  it('end silently when aborted', async () => {
    const controller = new AbortController()
    controller.abort()
    const abort = Object.assign(new Error('aborted'), { name: 'AbortError' })
    serve(abort)
    const onError = vi.fn()
    expect(await streamBibleGeneration('n1', 'locations', { signal: controller.signal, onError })).toBe('aborted')
    expect(onError).not.toHaveBeenCalled()
  })
})

describe('normalizeBeats', () => {
  it('normalises loose beats', () => {
    expect(normalizeBeats('x')).toEqual([])
    expect(
      normalizeBeats([
        null,
        {
          scene_goal: ' 夺回信物 ',
          target_words: '800',
          must_include: '  玉佩 ',
          pov: '林舟',
          cast_refs: [' a ', '', 3],
        },
        { text: '追逐', target_words: 'many', type: ' action ', conflict: 5, must_not_include: [] },
        { focus: 'x' },
      ]),
    ).toEqual([
      {
        description: '夺回信物',
        target_words: 800,
        focus: 'pacing',
        pov: '林舟',
        must_include: ['玉佩'],
        cast_refs: ['a', '3'],
      },
      { description: '追逐', target_words: 0, focus: 'action' },
    ])
  })
})

describe('parseGenreWorldFromPremise', () => {
  it.each([
    ['【类型：玄幻 / 东方玄幻；世界观基调：宗门林立】少年入山。', '玄幻 / 东方玄幻', '宗门林立'],
    ['【类型：科幻】星海远征。', '科幻', ''],
    ['类型：悬疑; 世界观基调：雾港\n其余', '悬疑', '雾港'],
    ['', '', ''],
    ['只有故事', '', ''],
  ])('%j', (premise, genre, worldPreset) => {
    expect(parseGenreWorldFromPremise(premise)).toEqual({ genre, worldPreset })
  })
})
