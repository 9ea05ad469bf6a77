import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { InvocationAnswer, InvocationSession } from '../api/aiInvocationApi'
import { HTTP_BATCH_MS, recentIncidents, resetIncidentCenter } from '../incidents/incidentCenter'
import { isTruthyFlag } from '../lib/debugFlags'
import {
  ACTION_FAILED_TEXT,
  actionErrorText,
  autopilotSessionBook,
  BOOK_STATUS_UNKNOWN_TEXT,
  draftDiffersFromTemplate,
  POLL_INTERVAL_MS,
  useAiInvocationStore,
} from './aiInvocation'

interface Reply {
  status?: number
  body: unknown
}

// A scripted backend: each "METHOD path" answers its replies in turn and then repeats the last one.
let replies: Map<string, Reply[]>
let calls: Array<{ key: string; body: unknown }>

function script(key: string, ...answers: Reply[]) {
  replies.set(key, answers)
}

const sent = () => calls.map((call) => call.key)

function session(id: string, status: string, extra: Partial<InvocationSession> = {}): InvocationSession {
  return {
    id,
    operation: 'chapter.generate.prose',
    node_key: 'chapter-prose-generation',
    policy: 'FULL_INTERACTIVE',
    status,
    prompt_snapshot: {
      template_prompt: { system: '系统模板', user: '用户模板' },
      draft_prompt: {},
      prompt: { system: '系统', user: '用户' },
    },
    variable_plan: {},
    output_bindings: [],
    ...extra,
  }
}

const ok = (body: InvocationAnswer): Reply => ({ body })

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  replies = new Map()
  calls = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const key = `${init.method ?? 'GET'} ${url}`
      calls.push({ key, body: init.body === undefined ? undefined : JSON.parse(String(init.body)) })
      const queue = replies.get(key) ?? []
      const reply = (queue.length > 1 ? queue.shift() : queue[0]) ?? { status: 404, body: { detail: 'not scripted' } }
      return new Response(JSON.stringify(reply.body), { status: reply.status ?? 200 })
    }),
  )
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.unstubAllEnvs()
  resetIncidentCenter()
})

const S1 = '/api/v1/ai-invocations/s1'

describe('aiInvocation store without the debug flag', () => {
  it('resumes on open, polls the generation, then accepts and commits on its own', async () => {
    script(
      `GET ${S1}`,
      ok({
        session: session('s1', 'awaiting_pre_call_review'),
        attempt: null,
        decision: null,
        commit: null,
        next_action: 'pre_call_review_required',
      }),
      ok({
        session: session('s1', 'generating'),
        attempt: { id: 'a1', status: 'running', content: '夜' },
        next_action: 'generating',
      }),
      ok({
        session: session('s1', 'awaiting_acceptance'),
        attempt: { id: 'a1', status: 'succeeded', content: '夜色深沉' },
        decision: null,
        commit: null,
        next_action: 'acceptance_required',
      }),
    )
    script(
      `POST ${S1}/resume`,
      ok({
        session: session('s1', 'generating'),
        attempt: { id: 'a1', status: 'running', content: '' },
        next_action: 'generating',
      }),
    )
    script(
      `POST ${S1}/accept`,
      ok({
        session: session('s1', 'awaiting_commit'),
        decision: { id: 'd1', decision: 'accepted' },
        next_action: 'commit_required',
      }),
    )
    script(
      `POST ${S1}/commits`,
      ok({
        session: session('s1', 'completed'),
        commit: { id: 'c1', status: 'succeeded', steps: [{ name: 'continuation', status: 'succeeded' }] },
        next_action: 'completed',
      }),
    )
    const store = useAiInvocationStore()
    const seen: string[] = []
    store.onSessionUpdate('s1', (answer) => seen.push(answer.session?.status ?? ''))

    await store.open('s1')
    await vi.advanceTimersByTimeAsync(0)
    expect(sent()).toEqual([`GET ${S1}`, `POST ${S1}/resume`])
    expect(store.isGenerating).toBe(true)
    expect(store.liveAttemptLoading).toBe(true)
    expect(store.visible).toBe(false)

    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS)
    expect(store.liveAttemptDisplay).toBe('夜')
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS)
    expect(sent().slice(2)).toEqual([`GET ${S1}`, `GET ${S1}`, `POST ${S1}/accept`, `POST ${S1}/commits`])
    expect(calls.find((call) => call.key.endsWith('/accept'))?.body).toEqual({
      attempt_id: 'a1',
      accepted_by: 'user',
      commit_prompt_version: false,
    })
    expect(calls.at(-1)?.body).toEqual({ decision_id: 'd1' })
    expect(seen).toEqual([
      'awaiting_pre_call_review',
      'generating',
      'generating',
      'awaiting_acceptance',
      'awaiting_commit',
      'completed',
    ])
    expect(store.nextAction).toBe('completed')
    expect(store.commit?.steps?.[0]?.name).toBe('continuation')
    expect(store.liveAttemptLoading).toBe(false)

    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 5)
    expect(calls).toHaveLength(6)
  })

  it('stops the run when resume answers that the session is blocked', async () => {
    script(
      `GET ${S1}`,
      ok({ session: session('s1', 'awaiting_pre_call_review'), next_action: 'pre_call_review_required' }),
    )
    script(
      `POST ${S1}/resume`,
      ok({
        session: session('s1', 'blocked', { variable_plan: { required_missing: ['outline'] } }),
        next_action: 'blocked',
      }),
    )
    const store = useAiInvocationStore()
    await store.open('s1')
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3)
    expect(sent()).toEqual([`GET ${S1}`, `POST ${S1}/resume`])
    expect(store.nextAction).toBe('blocked')
    expect(store.error).toBeNull()
  })

  it('keeps the session as it was and reports nothing when a poll fails', async () => {
    const generating = ok({
      session: session('s1', 'generating'),
      attempt: { id: 'a1', status: 'running', content: '第一段' },
      next_action: 'generating',
    })
    script(`GET ${S1}`, generating, { status: 500, body: { detail: '数据库忙' } })
    const store = useAiInvocationStore()
    await store.open('s1')
    const before = { session: store.session, attempt: store.attempt, live: store.liveAttemptDisplay }

    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 2 + HTTP_BATCH_MS)
    expect(sent()).toEqual([`GET ${S1}`, `GET ${S1}`, `GET ${S1}`])
    expect({ session: store.session, attempt: store.attempt, live: store.liveAttemptDisplay }).toEqual(before)
    expect(store.error).toBeNull()
    expect(store.liveAttemptLoading).toBe(true)
    expect(recentIncidents()).toEqual([])
  })

  it("stops polling session A once session B is opened, and drops A's late answers", async () => {
    script(
      `GET ${S1}`,
      ok({ session: session('s1', 'generating'), attempt: { id: 'a1', status: 'running' }, next_action: 'generating' }),
    )
    script(
      'GET /api/v1/ai-invocations/s2',
      ok({ session: session('s2', 'generating'), attempt: null, next_action: 'generating' }),
    )
    const store = useAiInvocationStore()
    await store.open('s1')
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS)
    const polledA = calls.length
    await store.open('s2')
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3)
    expect(sent().slice(polledA)).toEqual(Array(4).fill('GET /api/v1/ai-invocations/s2'))
    expect(store.session?.id).toBe('s2')
    expect(store.attempt).toBeNull()
  })

  it('records a failed action, rejects the caller and leaves the session as it was', async () => {
    script(
      `GET ${S1}`,
      ok({
        session: session('s1', 'awaiting_acceptance'),
        attempt: { id: 'a1', status: 'failed', error: '超时' },
        next_action: 'acceptance_required',
      }),
    )
    script(`POST ${S1}/retry`, { status: 400, body: { detail: 'Temperature must be between 0.0 and 2.0' } })
    vi.stubEnv('VITE_AI_INVOCATION_DEBUG', '1')
    const store = useAiInvocationStore()
    await store.open('s1')
    const before = store.session
    await expect(store.retry()).rejects.toBeTruthy()
    // The backend's English detail stays readable after the Chinese of its status.
    expect(store.error).toBe('请求有误，请检查填写的内容后重试（Temperature must be between 0.0 and 2.0）')
    expect(store.session).toBe(before)
    expect(store.actionLoading).toBe(false)
  })
})

describe('aiInvocation store with an autopilot session', () => {
  const BOOK_STATUS = 'GET /api/v1/autopilot/book-1/status'
  const prose = (status: string) =>
    session('s1', status, {
      operation: 'autopilot.chapter.prose',
      node_key: 'autopilot-chapter-prose',
      policy: 'AUTOPILOT_PAUSE',
      metadata: { novel_id: 'book-1' },
    })
  const answering = ok({
    session: prose('awaiting_acceptance'),
    attempt: { id: 'a1', status: 'succeeded', content: '夜色深沉' },
    decision: null,
    commit: null,
    next_action: 'acceptance_required',
  })
  const accepted = ok({
    session: prose('awaiting_commit'),
    decision: { id: 'd1', decision: 'accepted' },
    next_action: 'commit_required',
  })
  const committed = ok({
    session: prose('completed'),
    commit: { id: 'c1', status: 'succeeded', steps: [] },
    next_action: 'completed',
  })
  const book = (autopilot_status: string): Reply => ({ body: { autopilot_status } })

  // What the page sends by itself for a finished call, by what the book's status answers before each step.
  const cases: Array<{ name: string; statuses: Reply[]; sent: string[]; error: string | null }> = [
    {
      name: 'a running book: accepted and committed, its status asked before each step',
      statuses: [book('running')],
      sent: [`GET ${S1}`, BOOK_STATUS, `POST ${S1}/accept`, BOOK_STATUS, `POST ${S1}/commits`],
      error: null,
    },
    {
      name: 'a stopped book: the answer waits for the author',
      statuses: [book('stopped')],
      sent: [`GET ${S1}`, BOOK_STATUS],
      error: null,
    },
    {
      name: 'a book in error: the answer waits for the author',
      statuses: [book('error')],
      sent: [`GET ${S1}`, BOOK_STATUS],
      error: null,
    },
    {
      name: 'stopped between acceptance and commit: nothing is committed',
      statuses: [book('running'), book('stopped')],
      sent: [`GET ${S1}`, BOOK_STATUS, `POST ${S1}/accept`, BOOK_STATUS],
      error: null,
    },
    {
      name: 'a status that cannot be read counts as stopped and says so',
      statuses: [{ status: 500, body: { detail: '数据库忙' } }],
      sent: [`GET ${S1}`, BOOK_STATUS],
      error: BOOK_STATUS_UNKNOWN_TEXT,
    },
  ]
  for (const row of cases) {
    it(row.name, async () => {
      script(`GET ${S1}`, answering)
      script(BOOK_STATUS, ...row.statuses)
      script(`POST ${S1}/accept`, accepted)
      script(`POST ${S1}/commits`, committed)
      const store = useAiInvocationStore()
      await store.open('s1')
      await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 5 + HTTP_BATCH_MS)
      expect(sent()).toEqual(row.sent)
      expect(store.error).toBe(row.error)
    })
  }

  it('never starts the call of a stopped book, and the author may still accept it by hand', async () => {
    script(
      `GET ${S1}`,
      ok({
        session: prose('awaiting_pre_call_review'),
        attempt: null,
        decision: null,
        commit: null,
        next_action: 'pre_call_review_required',
      }),
    )
    script(BOOK_STATUS, book('stopped'))
    const store = useAiInvocationStore()
    await store.open('s1')
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3)
    expect(sent()).toEqual([`GET ${S1}`, BOOK_STATUS])

    script(`GET ${S1}`, answering)
    script(`POST ${S1}/accept`, accepted)
    await store.open('s1')
    await vi.advanceTimersByTimeAsync(0)
    calls = []
    await store.accept()
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS)
    expect(sent()).toEqual([`POST ${S1}/accept`, BOOK_STATUS])
    expect(store.session?.status).toBe('awaiting_commit')
  })

  it('takes up an answer that waited while its book was stopped once the book runs again and the session is read anew', async () => {
    script(`GET ${S1}`, answering)
    script(BOOK_STATUS, book('stopped'))
    script(`POST ${S1}/accept`, accepted)
    script(`POST ${S1}/commits`, committed)
    const store = useAiInvocationStore()
    await store.open('s1')
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3)
    expect(sent()).toEqual([`GET ${S1}`, BOOK_STATUS])

    calls = []
    script(BOOK_STATUS, book('running'))
    await store.refresh('s1')
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3 + HTTP_BATCH_MS)
    expect(sent()).toEqual([`GET ${S1}`, BOOK_STATUS, `POST ${S1}/accept`, BOOK_STATUS, `POST ${S1}/commits`])
    expect(store.session?.status).toBe('completed')

    calls = []
    await store.refresh('other')
    expect(sent()).toEqual([])
  })

  it('knows an autopilot session by its operation and finds its book in the metadata, else the context', () => {
    expect(autopilotSessionBook(prose('generating'))).toBe('book-1')
    expect(
      autopilotSessionBook(
        session('s', 'generating', { operation: 'autopilot.act.plan', context: { novel_id: ' book-2 ' } }),
      ),
    ).toBe('book-2')
    expect(autopilotSessionBook(session('s', 'generating', { metadata: { novel_id: 'book-1' } }))).toBe('')
    expect(autopilotSessionBook(null)).toBe('')
  })
})

describe('aiInvocation store with the debug flag on', () => {
  beforeEach(() => vi.stubEnv('VITE_AI_INVOCATION_DEBUG', 'true'))

  it('sends nothing by itself and shows the panel', async () => {
    script(
      `GET ${S1}`,
      ok({
        session: session('s1', 'awaiting_pre_call_review', {
          prompt_snapshot: {
            template_prompt: { system: '系统模板', user: '用户模板' },
            draft_prompt: { system: '改过的系统', user: '用户模板' },
          },
        }),
        next_action: 'pre_call_review_required',
      }),
    )
    const store = useAiInvocationStore()
    await store.open('s1')
    expect(store.visible).toBe(true)
    expect(store.debugPanelEnabled).toBe(true)
    expect([store.promptDraftSystem, store.promptDraftSavedUser]).toEqual(['改过的系统', '用户模板'])

    store.openFromResponse({
      session: session('s1', 'awaiting_acceptance'),
      attempt: { id: 'a1', status: 'succeeded', content: '正文' },
    })
    store.openFromResponse({ session: session('s1', 'awaiting_commit'), decision: { id: 'd1', decision: 'accepted' } })
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3)
    expect(sent()).toEqual([`GET ${S1}`])
    expect(store.attempt?.id).toBe('a1')
    expect(store.canCommit).toBe(true)
  })

  it('saves a draft as sent, keeps only the newest preview, and a retry starts over without decision or commit', async () => {
    const store = useAiInvocationStore()
    store.openFromResponse({ session: session('s1', 'awaiting_pre_call_review') })
    let releaseFirst: (reply: Response) => void = () => undefined
    const fetch = vi.mocked(globalThis.fetch)
    fetch.mockImplementationOnce(() => new Promise<Response>((release) => (releaseFirst = release)))
    script(`POST ${S1}/prompt-draft/preview`, {
      body: { prompt_snapshot: { prompt: { system: '新的运行时', user: '用户' } } },
    })
    const older = store.previewPromptDraft('旧', '用户')
    await store.previewPromptDraft('新', '用户')
    releaseFirst(new Response(JSON.stringify({ prompt_snapshot: { prompt: { system: '旧的运行时', user: '用户' } } })))
    await older
    expect([store.draftRuntimeSystem, store.promptDraftLoading]).toEqual(['新的运行时', false])

    const saved = session('s1', 'awaiting_pre_call_review', {
      prompt_snapshot: {
        template_prompt: { system: '系统模板', user: '用户模板' },
        draft_prompt: { system: '草稿', user: '用户模板' },
        prompt: { system: '草稿渲染', user: '用户' },
      },
    })
    script(`PUT ${S1}/prompt-draft`, ok({ session: saved, next_action: 'pre_call_review_required' }))
    await store.savePromptDraft('草稿', '用户模板')
    expect(calls.at(-1)?.body).toEqual({ system_template: '草稿', user_template: '用户模板' })
    expect([store.promptDraftSavedSystem, store.promptDraftPreview, store.draftRuntimeSystem]).toEqual([
      '草稿',
      null,
      '草稿渲染',
    ])

    store.openFromResponse({ session: session('s1', 'failed'), attempt: { id: 'a1', status: 'failed', error: '超时' } })
    store.openFromResponse({
      session: session('s1', 'failed'),
      decision: { id: 'd1', decision: 'rejected' },
      commit: { status: 'succeeded' },
    })
    script(
      `POST ${S1}/retry`,
      ok({ session: session('s1', 'generating'), attempt: { id: 'a2', status: 'running' }, next_action: 'generating' }),
    )
    await store.retry()
    expect([store.attempt?.id, store.decision, store.commit, store.liveAttemptLoading]).toEqual([
      'a2',
      null,
      null,
      true,
    ])
    store.close()
    expect([store.visible, store.liveAttemptLoading]).toEqual([false, false])
  })

  it('offers a retry of a failed commit, which commits the accepted answer again', async () => {
    // A commit that failed left the panel without a way out: no commit button, nothing to retry.
    const accepted = { id: 'd1', decision: 'accepted' }
    const store = useAiInvocationStore()
    store.openFromResponse({
      session: session('s1', 'awaiting_commit'),
      attempt: { id: 'a1', status: 'succeeded', content: '正文' },
      decision: accepted,
      commit: null,
    })
    const failedDetail = '提交这次 AI 结果时出错，结果没有完整写入；请稍后点「重试」再次提交。'
    script(
      `POST ${S1}/commits`,
      { status: 500, body: { detail: failedDetail, message: failedDetail } },
      ok({
        session: session('s1', 'completed'),
        commit: { id: 'c1', status: 'succeeded', steps: [] },
        next_action: 'completed',
      }),
    )
    script(
      `GET ${S1}`,
      ok({
        session: session('s1', 'failed'),
        attempt: { id: 'a1', status: 'succeeded', content: '正文' },
        decision: accepted,
        commit: { id: 'c1', status: 'failed', steps: [{ name: 'commit_content_patch', status: 'succeeded' }] },
        next_action: 'none',
      }),
    )
    expect(store.canRetryCommit).toBe(false)

    await expect(store.runCommit()).rejects.toBeTruthy()
    expect(sent()).toEqual([`POST ${S1}/commits`, `GET ${S1}`])
    expect(store.error).toBe(failedDetail)
    expect([store.session?.status, store.commit?.status, store.canCommit, store.canRetryCommit]).toEqual([
      'failed',
      'failed',
      false,
      true,
    ])

    await store.runCommit()
    expect(calls.at(-1)).toEqual({ key: `POST ${S1}/commits`, body: { decision_id: 'd1' } })
    expect([store.session?.status, store.commit?.status, store.canRetryCommit, store.error]).toEqual([
      'completed',
      'succeeded',
      false,
      null,
    ])
  })

  it('keeps attempt and decision of the same session when an answer lacks them, and clears them for another', () => {
    const store = useAiInvocationStore()
    store.openFromResponse({
      session: session('s1', 'awaiting_acceptance'),
      attempt: { id: 'a1', status: 'succeeded', content: '甲' },
    })
    store.openFromResponse({ session: session('s1', 'awaiting_commit'), decision: { id: 'd1', decision: 'accepted' } })
    expect([store.attempt?.id, store.decision?.id, store.liveAttemptDisplay]).toEqual(['a1', 'd1', '甲'])
    store.openFromResponse({ session: session('s2', 'awaiting_pre_call_review') })
    expect([store.attempt, store.decision, store.liveAttemptDisplay, store.title]).toEqual([
      null,
      null,
      '',
      'chapter.generate.prose / chapter-prose-generation',
    ])
  })
})

describe('aiInvocation rules', () => {
  it.each([
    { value: true, on: true },
    { value: ' Yes ', on: true },
    { value: 'ENABLED', on: true },
    { value: '1', on: true },
    { value: 'on', on: true },
    { value: 'false', on: false },
    { value: '0', on: false },
    { value: '', on: false },
    { value: undefined, on: false },
    { value: false, on: false },
  ])('reads the build setting $value as $on', ({ value, on }) => {
    expect(isTruthyFlag(value)).toBe(on)
  })

  const template = { system: '系统', user: '用户' }
  it.each([
    { name: 'no draft ({})', draft: {}, template, commits: false },
    { name: 'a draft equal to the template', draft: { ...template }, template, commits: false },
    { name: 'an edited system text', draft: { system: '新系统', user: '用户' }, template, commits: true },
    { name: 'an edited user text', draft: { system: '系统', user: '新用户' }, template, commits: true },
    { name: 'a draft without template', draft: { ...template }, template: {}, commits: true },
  ])('accepting publishes the prompt version with $name: $commits', ({ draft, template: frozen, commits }) => {
    const current = session('s1', 'awaiting_acceptance', {
      prompt_snapshot: { draft_prompt: draft, template_prompt: frozen },
    })
    expect(draftDiffersFromTemplate(current)).toBe(commits)
  })

  it.each([
    {
      name: 'a backend detail',
      error: { response: { status: 400, data: { detail: '草稿不能为空' } } },
      text: '草稿不能为空',
    },
    { name: 'an error message', error: new Error('Network Error'), text: '无法连接后台服务，请确认程序仍在运行后重试' },
    { name: 'an error message of its own', error: new Error('会话已被另一窗口接管'), text: '会话已被另一窗口接管' },
    { name: 'a plain text', error: '会话已结束', text: '会话已结束' },
    { name: 'a blank text', error: '  ', text: ACTION_FAILED_TEXT },
    { name: 'nothing readable', error: {}, text: ACTION_FAILED_TEXT },
  ])('shows $name as the action error', ({ error, text }) => {
    expect(actionErrorText(error)).toBe(text)
  })
})
