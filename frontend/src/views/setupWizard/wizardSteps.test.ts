import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { useAiInvocationStore } from '../../stores/aiInvocation'
import { STREAM_LEFT_OPEN, useBibleStages, type BibleStagesHost } from './useBibleStages'
import { usePlotOutline } from './usePlotOutline'
import { readWizardState, writeWizardState } from './wizardRecord'
import { memoryStorage } from '../../lib/testing/memoryStorage'

function body(text: string): Response {
  return new Response(
    new ReadableStream({
      start: (controller) => (controller.enqueue(new TextEncoder().encode(text)), controller.close()),
    }),
  )
}

/** A stream that stays open until its request is aborted. */
function openStream(signal: AbortSignal | undefined): Response {
  return new Response(
    new ReadableStream({
      start(controller) {
        controller.enqueue(
          new TextEncoder().encode(
            'data: {"type":"phase","message":"正在生成剧情总纲"}\n\ndata: {"type":"approval_required","session_id":"s-9"}\n\n',
          ),
        )
        signal?.addEventListener('abort', () =>
          controller.error(Object.assign(new Error('aborted'), { name: 'AbortError' })),
        )
      },
    }),
  )
}

let fetchMock: ReturnType<typeof vi.fn>
beforeEach(() => {
  setActivePinia(createPinia())
  vi.stubGlobal('window', { localStorage: memoryStorage(), sessionStorage: memoryStorage() })
  fetchMock = vi.fn()
  vi.stubGlobal('fetch', fetchMock)
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

function bibleHost(): BibleStagesHost & { errors: string[] } {
  let progress = ''
  const errors: string[] = []
  return {
    errors,
    novelId: () => 'n1',
    setProgress: (text) => (progress = text),
    progress: () => progress,
    reload: async () => undefined,
    stageFinished: () => undefined,
    toastError: (text) => errors.push(text),
  }
}

describe('bible stages', () => {
  it('treat a stream that stops without done or error as a failure and offer a new run', async () => {
    fetchMock.mockResolvedValue(body('event: data\ndata: {"type":"character","content":{"name":"林舟"}}\n\n'))
    const stages = useBibleStages(bibleHost())
    await stages.run('characters')
    expect(stages.stages.characters).toMatchObject({ generating: false, done: false, error: STREAM_LEFT_OPEN })
    expect(stages.characters.preview.map((character) => character.name)).toEqual(['林舟'])
  })

  it.each([
    ['failed', {}, 'AI 生成失败，请重新生成'],
    ['blocked', {}, 'AI 生成被拦截，请检查设定后重新生成'],
    ['cancelled', { commit: { status: 'failed', error: '写入被拒绝' } }, '写入被拒绝'],
  ])('leave the generating panel when the followed session ends %s', async (status, extra, text) => {
    fetchMock.mockResolvedValue(
      body(
        'event: data\ndata: {"type":"approval_required","session_id":"s-1","status":"awaiting_pre_call_review"}\n\n',
      ),
    )
    const store = useAiInvocationStore()
    vi.spyOn(store, 'open').mockImplementation(async () => {
      store.session = { id: 's-1', operation: 'bible', node_key: 'k', policy: 'p', status }
      if ('commit' in extra) store.commit = extra.commit as never
      return undefined
    })
    const stages = useBibleStages(bibleHost())
    await stages.run('worldbuilding')
    await vi.waitFor(() => expect(stages.stages.worldbuilding.error).toBe(text))
    expect(stages.stages.worldbuilding).toMatchObject({ generating: false, done: false })
  })

  it('open the editor of a finished stage only once the stored bible is back in it', async () => {
    fetchMock.mockResolvedValue(
      body('event: data\ndata: {"type":"style","content":"模型给的文风"}\n\nevent: done\ndata: {}\n\n'),
    )
    let answerReload = () => undefined as unknown
    const host = bibleHost()
    host.reload = () => new Promise((resolve) => (answerReload = () => resolve(undefined)))
    const stages = useBibleStages(host)
    // Under load the reload answers after the stream's end: the editor stays shut until then, so nothing the
    // author types there can be put back by it.
    await stages.run('worldbuilding')
    expect(stages.stages.worldbuilding).toMatchObject({ generating: true, done: false })
    stages.world.style = '存储的文风'
    answerReload()
    await vi.waitFor(() => expect(stages.stages.worldbuilding).toMatchObject({ generating: false, done: true }))
    expect(stages.world.style).toBe('存储的文风')
  })

  it('keep what the author typed once the followed session has ended, however late its opening read answers', async () => {
    fetchMock.mockResolvedValue(
      body(
        'event: data\ndata: {"type":"approval_required","session_id":"s-1","status":"awaiting_pre_call_review"}\n\n',
      ),
    )
    const store = useAiInvocationStore()
    let listener: (() => void) | undefined
    vi.spyOn(store, 'onSessionUpdate').mockImplementation((_id, update) => {
      listener = update as () => void
      return () => undefined
    })
    let answerOpen = () => undefined as unknown
    vi.spyOn(store, 'open').mockImplementation(() => new Promise((resolve) => (answerOpen = () => resolve(undefined))))
    const stages = useBibleStages(bibleHost())
    await stages.run('worldbuilding')
    await vi.waitFor(() => expect(listener).toBeDefined())
    // The session's own event arrives first: it ends with the model's style.
    store.session = { id: 's-1', operation: 'bible', node_key: 'k', policy: 'p', status: 'completed' }
    store.attempt = { id: 'a-1', status: 'succeeded', content: JSON.stringify({ style: '模型给的文风' }) } as never
    listener?.()
    expect(stages.world.style).toBe('模型给的文风')
    stages.world.style = '作者改过的文风'
    answerOpen()
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(stages.world.style).toBe('作者改过的文风')
  })
})

function outlineHost(errors: string[] = []) {
  return {
    novelId: () => 'n1',
    targetChapters: () => 30,
    currentStep: () => 4,
    setProgress: () => undefined,
    toastError: (text: string) => errors.push(text),
    toastSuccess: () => undefined,
    toastInfo: () => undefined,
  }
}

describe('plot-outline step', () => {
  it('closing aborts the outline stream, stops following, and keeps the session id for the next opening', async () => {
    let signal: AbortSignal | undefined
    fetchMock.mockImplementation(async (_url: string, init: RequestInit) => {
      signal = init.signal ?? undefined
      return openStream(signal)
    })
    const store = useAiInvocationStore()
    vi.spyOn(store, 'open').mockResolvedValue(undefined)
    const stopFollowing = vi.fn()
    vi.spyOn(store, 'onSessionUpdate').mockReturnValue(stopFollowing)
    const outline = usePlotOutline(outlineHost())
    const generating = outline.generate()
    await vi.waitFor(() => expect(outline.state.sessionId).toBe('s-9'))
    expect(outline.isBusy.value).toBe(true)
    outline.teardown()
    await generating
    expect(signal?.aborted).toBe(true)
    expect(outline.isBusy.value).toBe(false)
    expect(readWizardState('n1')?.invocationSessionId).toBe('s-9')
    expect(stopFollowing).toHaveBeenCalled()
  })

  it('follows the session the stream hands over until its commit gives the outline', async () => {
    fetchMock.mockResolvedValue(
      body(
        'data: {"type":"phase","message":"正在生成剧情总纲"}\n\ndata: {"type":"approval_required","session_id":"s-2","status":"awaiting_pre_call_review"}\n\ndata: {"type":"done"}\n\n',
      ),
    )
    const store = useAiInvocationStore()
    const outlineResult = {
      main_story_overview: '主线',
      stage_plan: [1, 2, 3, 4, 5].map((n) => ({ summary: `第${n}段` })),
    }
    vi.spyOn(store, 'open').mockImplementation(async () => {
      store.session = {
        id: 's-2',
        operation: 'setup.plot_outline',
        node_key: 'planning-plot-outline',
        policy: 'p',
        status: 'completed',
      }
      store.commit = { id: 'c', status: 'succeeded', result: { plot_outline: outlineResult } } as never
      return undefined
    })
    const toasts: string[] = []
    const outline = usePlotOutline({ ...outlineHost(), toastSuccess: (text: string) => toasts.push(text) })
    await outline.generate()
    await vi.waitFor(() => expect(outline.state.saved).toBe(true))
    expect(outline.isBusy.value).toBe(false)
    expect(outline.state.draft.stage_plan?.map((stage) => [stage.chapter_start, stage.chapter_end])).toEqual([
      [1, 4],
      [5, 12],
      [13, 21],
      [22, 27],
      [28, 30],
    ])
    expect(readWizardState('n1')).toMatchObject({
      invocationSessionId: 's-2',
      plotOutline: { main_story_overview: '主线' },
    })
    expect(toasts).toEqual(['AI 审阅已完成，剧情总纲已回填'])
  })

  it('restores a cached outline up to seven days old and drops an older one', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date('2026-02-01T00:00:00Z'))
    writeWizardState('n1', { plotOutline: { main_story_overview: '主线', stage_plan: [{ summary: '一' }] } })
    vi.setSystemTime(new Date('2026-02-07T00:00:00Z'))
    const fresh = usePlotOutline(outlineHost())
    await fresh.restore()
    expect(fresh.state.restored).toBe(true)
    expect(fresh.state.draft.stage_plan?.[0]).toMatchObject({
      chapter_start: 1,
      chapter_end: 4,
      range_percent: '1-13%',
    })
    vi.setSystemTime(new Date('2026-02-09T00:00:01Z'))
    const stale = usePlotOutline(outlineHost())
    await stale.restore()
    expect(stale.state.restored).toBe(false)
    expect(readWizardState('n1')?.plotOutline).toBeUndefined()
    expect(fetchMock).not.toHaveBeenCalled()
  })

  it('validates before saving, keeps the draft on a refusal and saves once when pressed twice', async () => {
    const errors: string[] = []
    const outline = usePlotOutline(outlineHost(errors))
    outline.takeStored({
      main_story_overview: '主线',
      stage_plan: [{ summary: '一', chapter_start: 1, chapter_end: 3 }],
    })
    await nextTick()
    outline.state.draft.stage_plan![0]!.chapter_start = 9
    expect(await outline.save()).toBe(false)
    expect(errors).toEqual(['请检查开篇阶段的起止章节'])
    expect(fetchMock).not.toHaveBeenCalled()
    outline.state.draft.stage_plan![0]!.chapter_start = 1
    fetchMock.mockResolvedValue(
      new Response(JSON.stringify({ detail: 'plot_outline.stage_plan 必须包含 5 个阶段' }), {
        status: 400,
        headers: { 'Content-Type': 'application/json' },
      }),
    )
    const [first, second] = await Promise.all([outline.save(), outline.save()])
    expect([first, second]).toEqual([false, false])
    expect(fetchMock).toHaveBeenCalledTimes(1)
    expect(errors.at(-1)).toBe('plot_outline.stage_plan 必须包含 5 个阶段')
    expect(outline.state.draft.main_story_overview).toBe('主线')
  })
})
