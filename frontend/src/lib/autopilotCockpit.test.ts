import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  autopilotStopNotice,
  breakerCounter,
  cockpitConditions,
  cockpitPollInterval,
  createActionGuard,
  createStageShimmer,
  describeRunnerStage,
  deskSpinnerShown,
  driftLevel,
  driftReadingFrom,
  driftScoreFrom,
  FAILURE_SUSPENDED_TEXT,
  FAILURE_WAITING_TEXT,
  failureNotice,
  foreshadowFigures,
  foreshadowItemsFrom,
  formatDashboardTime,
  formatPercent,
  formatTension,
  formatWords,
  progressPercent,
  reviewNoteText,
  reviewNoteTitle,
  startFormFrom,
  streamWanted,
  tensionSummary,
  voiceSampleWait,
  withTargetChapters,
} from './autopilotCockpit'

const NOW = 1_000_000

describe('describeRunnerStage', () => {
  it.each([
    { name: 'error', status: { autopilot_status: 'error' }, expected: ['异常挂起', false, 'error'] },
    {
      name: 'stopped',
      status: { autopilot_status: 'stopped', current_stage: 'writing' },
      expected: ['已停止', false, 'stopped'],
    },
    {
      name: 'completed',
      status: { autopilot_status: 'stopped', current_stage: 'completed' },
      expected: ['已完成', false, 'stopped'],
    },
    {
      name: 'stale heartbeat',
      status: { autopilot_status: 'running', current_stage: 'writing', daemon_heartbeat_at: NOW - 60 },
      expected: ['后端处理中（等待响应...）', false, 'daemon_wait'],
    },
    {
      name: 'worker ended under a fresh heartbeat',
      status: {
        autopilot_status: 'running',
        current_stage: 'writing',
        _from_shared_memory: true,
        daemon_alive: false,
        daemon_message: '后台进程已退出',
      },
      expected: ['后台进程已退出', false, 'error'],
    },
    {
      name: 'live audit',
      status: {
        autopilot_status: 'running',
        current_stage: 'auditing',
        _from_shared_memory: true,
        audit_progress: 'voice_check',
        current_act: 1,
      },
      expected: ['第 2 幕 · 审计中·文风检查', true, 'audit'],
    },
    {
      name: 'database audit',
      status: {
        autopilot_status: 'running',
        current_stage: 'auditing',
        daemon_alive: true,
        audit_progress: 'tension_scoring',
      },
      expected: ['审计中（张力打分）', false, 'audit'],
    },
    {
      name: 'degraded writing label',
      status: {
        autopilot_status: 'running',
        current_stage: 'writing',
        daemon_alive: true,
        _degraded: true,
        writing_substep: 'prose_generation',
        current_act: 0,
      },
      expected: ['第 1 幕 · 正文撰写中（数据同步中...）', false, 'write'],
    },
    {
      name: 'planning sub-step has the plan class',
      status: {
        autopilot_status: 'running',
        current_stage: 'writing',
        _from_shared_memory: true,
        writing_substep: 'context_assembly',
        writing_substep_label: '拼上下文',
      },
      expected: ['拼上下文', true, 'plan'],
    },
    {
      name: 'macro planning',
      status: {
        autopilot_status: 'running',
        current_stage: 'macro_planning',
        _from_shared_memory: true,
        current_act: 0,
      },
      expected: ['宏观规划', true, 'plan'],
    },
    {
      name: 'unknown stage',
      status: { autopilot_status: 'running', current_stage: 'odd', _from_shared_memory: true },
      expected: ['待机', true, 'idle'],
    },
  ])('$name', ({ status, expected }) => {
    const stage = describeRunnerStage(status, NOW)
    expect([stage.text, stage.live, stage.cls]).toEqual(expected)
  })
})

describe('cockpitConditions', () => {
  it('sees a review, its gate and whether it may resume', () => {
    const paused = cockpitConditions({
      autopilot_status: 'running',
      current_stage: 'paused_for_review',
      review_gate: { type: 'act_plan', status: 'ready', can_resume: true },
    })
    expect([paused.pausedForReview, paused.canResume, paused.reviewShown, paused.running]).toEqual([
      true,
      true,
      true,
      true,
    ])
    const waiting = cockpitConditions({
      autopilot_status: 'running',
      needs_review: true,
      requires_ai_review: true,
      active_invocation_session_id: 's1',
      review_gate: { primary_action: 'open_ai_panel', status: 'awaiting_ai_review', can_resume: false },
    })
    expect([waiting.aiReviewRequired, waiting.aiPanelWanted, waiting.canResume]).toEqual([true, true, false])
    const stopped = cockpitConditions({ autopilot_status: 'stopped', needs_review: true })
    expect([stopped.finished, stopped.pausedForReview, stopped.reviewShown]).toEqual([true, false, false])
    expect(cockpitConditions({ autopilot_status: 'running', consecutive_error_count: 3 }).failing).toBe(true)
    expect(cockpitConditions(undefined).running).toBe(false)
  })
})

describe('the review note', () => {
  it.each([
    ['a failed macro plan', { type: 'macro_plan', status: 'failed' }, '宏观结构生成失败'],
    ['a failed act plan', { type: 'act_plan', status: 'failed' }, '章节规划生成失败'],
    ['another failed step', { type: 'chapter_review', status: 'failed' }, 'AI 请求处理失败'],
    ['an AI session to finish', { type: 'act_plan', status: 'awaiting_ai_review' }, '等待 AI 请求处理'],
    ['a plan being stored', { type: 'macro_plan', status: 'persisting' }, '正在生成大纲结构'],
    ['a macro plan to confirm', { type: 'macro_plan', status: 'ready' }, '待确认宏观结构'],
    ['a chapter review', { type: 'chapter_review', status: 'ready' }, '待确认章节审阅'],
    ['no gate', null, '待审阅确认'],
  ])('is headed for %s', (_, gate, title) => {
    expect(reviewNoteTitle(gate)).toBe(title)
  })

  it("says the gate's words, else the AI session to finish, else what to check", () => {
    const gate = { type: 'act_plan', status: 'ready', message: '请确认第二幕' }
    expect(reviewNoteText({}, { gate, aiReviewRequired: true })).toBe('请确认第二幕')
    const session = { active_invocation_operation: '幕级规划', active_invocation_node_key: 'act_plan' }
    expect(reviewNoteText(session, { gate: null, aiReviewRequired: true })).toBe(
      '幕级规划 / act_plan 已发送到统一 AI 面板，请完成生成、采纳和提交。',
    )
    expect(reviewNoteText({}, { gate: null, aiReviewRequired: true })).toBe(
      'AI 请求 已发送到统一 AI 面板，请完成生成、采纳和提交。',
    )
    expect(reviewNoteText({}, { gate: null, aiReviewRequired: false })).toBe(
      '请在侧栏核对刚生成的结构或审阅结果，核对无误后继续。',
    )
  })
})

describe('the audit phase', () => {
  // Only a running audit shows the audit track; what an earlier audit left in the record is history.
  it.each([
    {
      name: 'an audit running',
      status: { autopilot_status: 'running', current_stage: 'auditing', writing_substep: 'audit_tension' },
      expected: true,
    },
    {
      name: "a finished book with the last audit's sub-step",
      status: { autopilot_status: 'running', current_stage: 'completed', writing_substep: 'audit_tension' },
      expected: false,
    },
    {
      name: 'a stopped audit',
      status: { autopilot_status: 'stopped', current_stage: 'auditing', audit_progress: 'voice_check' },
      expected: false,
    },
    {
      name: 'writing after an audit',
      status: {
        autopilot_status: 'running',
        current_stage: 'writing',
        writing_substep: 'audit_aftermath',
        audit_progress: 'tension_scoring',
      },
      expected: false,
    },
  ])('$name: $expected', ({ status, expected }) => {
    expect(cockpitConditions(status).auditPhase).toBe(expected)
  })
})

describe('autopilotStopNotice', () => {
  const cap = {
    text: '已达保护上限 1 章，自动驾驶已暂停。如需继续，请在「启动全托管」中提高保护上限后再启动。',
    interrupted: false,
  }
  const restart = { text: '程序重启，自动驾驶已暂停，点「启动全托管」继续', interrupted: true }
  it.each([
    [
      {
        autopilot_status: 'stopped',
        current_stage: 'paused_for_review',
        autopilot_stop_reason: '已达保护上限 1 章，自动驾驶已暂停',
      },
      cap,
    ],
    [{ autopilot_status: 'running', autopilot_stop_reason: '已达保护上限 1 章，自动驾驶已暂停' }, null],
    [{ autopilot_status: 'stopped' }, null],
    [undefined, null],
    [
      {
        autopilot_status: 'stopped',
        autopilot_stop_reason: '程序重启，自动驾驶已暂停',
        autopilot_interrupted_at: '2026-12-28T09:00:00+00:00',
      },
      restart,
    ],
    [{ autopilot_status: 'running', autopilot_interrupted_at: '2026-12-28T09:00:00+00:00' }, null],
  ])('%j gives %j', (status, expected) => {
    expect(autopilotStopNotice(status)).toEqual(expected)
  })
})

describe('cockpitPollInterval', () => {
  const base = { aiReviewRequired: false, pausedForReview: false, running: false }
  it.each([
    { name: 'idle', conditions: base, connected: false, failures: 0, expected: 3000 },
    {
      name: 'AI review',
      conditions: { ...base, aiReviewRequired: true, pausedForReview: true },
      connected: false,
      failures: 0,
      expected: 5000,
    },
    {
      name: 'paused',
      conditions: { ...base, pausedForReview: true, running: true },
      connected: false,
      failures: 0,
      expected: 10000,
    },
    {
      name: 'running, stream on',
      conditions: { ...base, running: true },
      connected: true,
      failures: 0,
      expected: 15000,
    },
    {
      name: 'running, stream off',
      conditions: { ...base, running: true },
      connected: false,
      failures: 0,
      expected: 5000,
    },
    { name: 'two failures', conditions: base, connected: false, failures: 2, expected: 12000 },
    { name: 'capped', conditions: base, connected: false, failures: 20, expected: 120000 },
  ])('$name', ({ conditions, connected, failures, expected }) => {
    expect(cockpitPollInterval(conditions, connected, failures)).toBe(expected)
  })
})

describe('progress, words and tension', () => {
  it('counts the furthest of completed, manuscript and auto chapters', () => {
    const value = progressPercent({
      completed_chapters: 0,
      manuscript_chapters: 3,
      current_auto_chapters: 2,
      target_chapters: 40,
    })
    expect(value).toBe(7.5)
    expect(formatPercent(value)).toBe('7.5%')
    expect(formatPercent(40)).toBe('40%')
    expect(formatPercent(12.34)).toBe('12.3%')
    expect(progressPercent({ target_chapters: 0, progress_pct: 12 })).toBe(12)
    expect(progressPercent({ target_chapters: 10, progress_pct: 'x' })).toBe(0)
  })
  it.each([
    { value: 0, expected: '0' },
    { value: 9999, expected: '9,999' },
    { value: 125000, expected: '12.5万' },
  ])('formats $value words', ({ value, expected }) => expect(formatWords(value)).toBe(expected))
  it.each([
    { value: 75, expected: '⚡ 冲突 (75/100)' },
    { value: 0, expected: '💤 平缓 (0/100)' },
    { value: undefined, expected: '⏳ 未评估' },
    { value: -1, expected: '⏳ 未评估' },
    { value: 62, expected: '⚡ 冲突 (62/100)' },
  ])('shows tension $value', ({ value, expected }) => expect(formatTension(value).text).toBe(expected))
})

describe('start dialog', () => {
  it('raises the protection limit with the target but never lowers it', () => {
    const form = startFormFrom({ target_chapters: 50, auto_approve_mode: true })
    expect(form).toEqual({ targetChapters: 50, wordsPerChapter: 2500, maxAutoChapters: 70, autoApprove: true })
    expect(withTargetChapters(form, 30).maxAutoChapters).toBe(70)
    expect(withTargetChapters(form, 60).maxAutoChapters).toBe(80)
    expect(startFormFrom(undefined).targetChapters).toBe(100)
  })
  it('accepts one action per second', () => {
    let now = 0
    const guard = createActionGuard(1000, () => now)
    expect(guard()).toBe(true)
    now = 900
    expect(guard()).toBe(false)
    now = 1000
    expect(guard()).toBe(true)
  })
})

describe('dashboard figures', () => {
  it('summarises low chapters and the mean band', () => {
    const points = [
      { chapter: 1, tension: 45, title: '', evaluated: true },
      { chapter: 2, tension: 80, title: '', evaluated: true },
      { chapter: 3, tension: 48, title: '', evaluated: true },
    ]
    const summary = tensionSummary(points, { is_flat: false, consecutive_low: 0 })
    expect(summary.headerTag?.text).toBe('⚠️ 检测到低张力章节')
    expect(summary.note?.text).toBe('第 1、3 章张力偏低 · 建议插入缓冲章或调整剧情节奏')
    expect(summary.meanBand?.label).toBe('🌊 暗流')
    expect(summary.statsLine).toBe('3 章 · 均值 57.7 · 峰值 80.0')
    expect(tensionSummary(points, { consecutive_low: 2 }).note?.text).toBe(
      '⚠️ 连续 2 章低张力（<40）· 读者可能正在流失，建议尽快制造冲突',
    )
    const flat = tensionSummary(points.slice(0, 2), { is_flat: true, variance: 0.01 })
    expect(flat.headerTag?.text).toBe('📉 曲线过于平缓')
    expect(flat.note?.text).not.toContain('方差')
  })
  it('scores drift, foreshadowing and the breaker', () => {
    expect(driftLevel(driftScoreFrom([{ drift_score: 0.65 }]))).toBe('danger')
    expect(driftLevel(driftScoreFrom([{ drift_score: 0.15 }]))).toBe('safe')
    expect(driftScoreFrom([])).toBe(0)
    const items = foreshadowItemsFrom([
      { id: 'a', question: '谁', chapter: 1, status: 'open', importance: 'odd' },
      { id: 'b', question: '何', chapter: 2, status: 'open' },
    ])
    expect(items[0]?.importance).toBe('medium')
    expect(foreshadowFigures(items)).toEqual({ total: 2, collected: 0, pending: 2, rate: 0, averageGap: 0 })
    const counter = breakerCounter(2, 3)
    expect(counter.color).toBe('#f08020')
    expect(Math.round(counter.percent)).toBe(67)
    expect(counter.hint?.text).toBe('距离熔断 1 次')
  })
})

describe('voice drift reading', () => {
  it('has nothing to judge on a book without a measured record', () => {
    for (const answer of [[], null, undefined, {}, [null]]) {
      expect(driftReadingFrom(answer)).toEqual({ measured: false, score: 0, chapter: null, details: [] })
    }
  })

  it('lists one detail per character record, coloured by its status, or the own details of the record', () => {
    const reading = driftReadingFrom([
      {
        character_id: 'c1',
        character_name: '林远',
        drift_score: 0.65,
        status: 'critical',
        sample_count: 10,
        chapter_number: 12,
      },
      { character_id: 'c2', character_name: '', drift_score: 0.35, status: 'warning', sample_count: 0 },
      { character_id: 'c3', character_name: '苏晚', drift_score: 'x', status: 'normal', sample_count: 4 },
    ])
    expect(reading).toMatchObject({ measured: true, score: 6.5, chapter: 12 })
    expect(reading.details).toEqual([
      { dimension: '林远', description: '偏移 6.5 · 样本 10 段', severity: 'error' },
      { dimension: 'c2', description: '偏移 3.5', severity: 'warning' },
      { dimension: '苏晚', description: '偏移 0.0 · 样本 4 段', severity: 'success' },
    ])
    const own = driftReadingFrom([
      { drift_score: 0.4, details: [{ dimension: '句长', description: '长句增多', severity: 'warning' }] },
    ])
    expect(own.details).toEqual([{ dimension: '句长', description: '长句增多', severity: 'warning' }])
    expect(own.chapter).toBeNull()
  })
})

// A book outside auto-approve mode whose chapter prose call is a reviewed session (the stage reads the pause).
const proseSession = {
  autopilot_status: 'running',
  current_stage: 'paused_for_review',
  needs_review: true,
  daemon_alive: true,
  current_act: 0,
  writing_substep: 'llm_calling',
  writing_substep_label: '整章正文撰写',
  active_invocation_session_id: 's1',
  active_invocation_operation: 'autopilot.chapter.prose',
  has_active_invocation: true,
  requires_ai_review: false,
  review_gate: {
    type: 'ai_invocation',
    status: 'awaiting_ai_review',
    primary_action: 'open_ai_panel',
    can_resume: false,
  },
}

describe('cockpit frame rules', () => {
  afterEach(() => vi.useRealTimers())

  it('wants the chapter stream only while a running book is writing and waits for no review', () => {
    const writing = { autopilot_status: 'running', current_stage: 'writing' }
    const cases: Array<[string, Record<string, unknown> | undefined, boolean, boolean]> = [
      ['writing', writing, false, true],
      ['missing book', writing, true, false],
      ['no status', undefined, false, false],
      ['planning', { ...writing, current_stage: 'act_planning' }, false, false],
      ['stopped', { ...writing, autopilot_status: 'stopped' }, false, false],
      // The prose itself is written inside the worker's own session.
      [
        'session writing the prose',
        { ...writing, active_invocation_session_id: 's1', has_active_invocation: true },
        false,
        true,
      ],
      [
        'session waiting for review',
        { ...writing, active_invocation_session_id: 's1', has_active_invocation: true, requires_ai_review: true },
        false,
        false,
      ],
      ['review flag', { ...writing, needs_review: true }, false, false],
      // Outside auto-approve mode the stage reads the review pause while the page lets the prose session run.
      ['reviewed prose session generating', { ...proseSession, active_invocation_status: 'generating' }, false, true],
      ['reviewed prose session committing', { ...proseSession, active_invocation_status: 'committing' }, false, true],
      [
        'reviewed prose session before its call',
        { ...proseSession, active_invocation_status: 'awaiting_pre_call_review', requires_ai_review: true },
        false,
        false,
      ],
      [
        'reviewed prose session failed',
        { ...proseSession, active_invocation_status: 'failed', requires_ai_review: true },
        false,
        false,
      ],
      [
        'act plan generating',
        { ...proseSession, active_invocation_operation: 'autopilot.act.plan', active_invocation_status: 'generating' },
        false,
        false,
      ],
    ]
    for (const [name, status, missing, expected] of cases) expect(streamWanted(status, missing), name).toBe(expected)
  })

  // Fault: while a reviewed session wrote the chapter, the cockpit read "待审阅" and "等待 AI 请求处理" though nobody
  // had anything to do, and showed no preview.
  it.each([
    {
      name: 'prose being written',
      status: { ...proseSession, active_invocation_status: 'generating' },
      expected: ['第 1 幕 · 撰写中', 'write', false, false, true],
    },
    {
      name: 'prose before its call',
      status: { ...proseSession, active_invocation_status: 'awaiting_pre_call_review', requires_ai_review: true },
      expected: ['待审阅', 'review', true, true, false],
    },
    {
      name: 'prose whose call failed',
      status: { ...proseSession, active_invocation_status: 'failed', requires_ai_review: true },
      expected: ['待审阅', 'review', true, true, false],
    },
    {
      name: 'act plan being generated',
      status: {
        ...proseSession,
        active_invocation_operation: 'autopilot.act.plan',
        active_invocation_status: 'generating',
      },
      expected: ['第 1 幕 · 幕级规划', 'plan', false, false, false],
    },
    {
      name: 'a finished session leaves the gate of its stage',
      status: { ...proseSession, has_active_invocation: false, active_invocation_status: 'completed' },
      expected: ['待审阅', 'review', true, true, false],
    },
    {
      name: 'a stopped book',
      status: { ...proseSession, autopilot_status: 'stopped', active_invocation_status: 'generating' },
      expected: ['已停止', 'stopped', false, false, false],
    },
  ])('says what the book does while its AI session runs: $name', ({ status, expected }) => {
    const stage = describeRunnerStage(status, NOW)
    const conditions = cockpitConditions(status, NOW)
    expect([
      stage.text,
      stage.cls,
      conditions.pausedForReview,
      conditions.reviewShown,
      conditions.writingPhase,
    ]).toEqual(expected)
  })

  it('marks a stage change for two seconds, restarted by a second change', () => {
    vi.useFakeTimers()
    const marks: boolean[] = []
    const shimmer = createStageShimmer((active) => marks.push(active))
    shimmer.trigger()
    vi.advanceTimersByTime(1500)
    shimmer.trigger()
    vi.advanceTimersByTime(1999)
    expect(marks).toEqual([true, true])
    vi.advanceTimersByTime(1)
    expect(marks).toEqual([true, true, false])
    shimmer.trigger()
    shimmer.dispose()
    vi.advanceTimersByTime(5000)
    expect(marks).toEqual([true, true, false, true])
  })

  it('formats dashboard times, "--" when unreadable', () => {
    for (const value of [undefined, null, '', 'not a time']) expect(formatDashboardTime(value)).toBe('--')
    const at = new Date(2026, 11, 16, 9, 5, 7)
    expect(formatDashboardTime(at)).toBe(
      at.toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
    )
    expect(formatDashboardTime(at.getTime() / 1000, true)).toContain('07')
  })

  it('never lets the desk spinner cover the managed desk', () => {
    expect(deskSpinnerShown(true, false)).toBe(true)
    expect(deskSpinnerShown(true, true)).toBe(false)
    expect(deskSpinnerShown(false, false)).toBe(false)
  })
})

describe('failureNotice', () => {
  const reason =
    '正文撰写失败：模型服务无法连接（HTTP 503：服务暂不可用）。已连续失败 1/3 次，约 1 秒后自动重试；也可点「重试」立即重试。'
  const failedGate = {
    type: 'chapter_review',
    status: 'failed',
    primary_action: 'open_ai_panel',
    message: 'AI 请求处理失败，当前没有可继续确认的产物。',
  }
  it.each([
    {
      name: 'a running book waiting to retry its failed step',
      status: {
        autopilot_status: 'running',
        consecutive_error_count: 1,
        autopilot_last_error: reason,
        autopilot_retry_at: NOW + 1.2,
      },
      expected: { shown: true, suspended: false, message: reason, retryInSeconds: 2, canRetry: true },
    },
    {
      name: 'a suspended book',
      status: {
        autopilot_status: 'error',
        consecutive_error_count: 3,
        autopilot_last_error: '正文撰写失败：…已挂起',
        autopilot_retry_at: null,
      },
      expected: {
        shown: true,
        suspended: true,
        message: '正文撰写失败：…已挂起',
        retryInSeconds: null,
        canRetry: true,
      },
    },
    {
      name: 'a suspended book whose reason was lost (a restart)',
      status: { autopilot_status: 'error', consecutive_error_count: 3 },
      expected: { shown: true, suspended: true, message: FAILURE_SUSPENDED_TEXT, retryInSeconds: null, canRetry: true },
    },
    {
      name: 'a wait that has passed',
      status: { autopilot_status: 'running', consecutive_error_count: 2, autopilot_retry_at: NOW - 5 },
      expected: { shown: true, suspended: false, message: FAILURE_WAITING_TEXT, retryInSeconds: null, canRetry: true },
    },
    {
      name: 'a running book whose worker process ended',
      status: {
        autopilot_status: 'running',
        consecutive_error_count: 0,
        daemon_alive: false,
        daemon_message: '后台进程已退出，请先停止再启动',
      },
      expected: {
        shown: true,
        suspended: false,
        message: '后台进程已退出，请先停止再启动',
        retryInSeconds: null,
        canRetry: false,
      },
    },
    {
      name: 'a book at a failed AI call',
      status: {
        autopilot_status: 'running',
        current_stage: 'paused_for_review',
        consecutive_error_count: 0,
        review_gate: failedGate,
      },
      expected: { shown: true, suspended: false, message: failedGate.message, retryInSeconds: null, canRetry: true },
    },
    {
      name: 'a healthy book that failed once long ago',
      status: { autopilot_status: 'running', consecutive_error_count: 0, autopilot_last_error: reason },
      expected: { shown: false, suspended: false, message: '', retryInSeconds: null, canRetry: false },
    },
    {
      name: 'a stopped book keeps its count but is not retried',
      status: {
        autopilot_status: 'stopped',
        consecutive_error_count: 2,
        autopilot_last_error: reason,
        review_gate: failedGate,
      },
      expected: { shown: false, suspended: false, message: '', retryInSeconds: null, canRetry: false },
    },
    {
      name: 'an AI call that waits for review is no failure',
      status: {
        autopilot_status: 'running',
        current_stage: 'paused_for_review',
        review_gate: { type: 'chapter_review', status: 'awaiting_ai_review' },
      },
      expected: { shown: false, suspended: false, message: '', retryInSeconds: null, canRetry: false },
    },
    {
      name: 'no status',
      status: undefined,
      expected: { shown: false, suspended: false, message: '', retryInSeconds: null, canRetry: false },
    },
  ])('$name', ({ status, expected }) => {
    expect(failureNotice(status, NOW)).toEqual(expected)
  })
})

describe('voiceSampleWait', () => {
  it.each([
    { answer: { samples_collected: 3, samples_needed: 10 }, expected: '文风检测需要至少 10 条作者润色样本，目前 3 条' },
    { answer: { samples_collected: 0, samples_needed: 10 }, expected: '文风检测需要至少 10 条作者润色样本，目前 0 条' },
    { answer: { samples_collected: 12, samples_needed: 10 }, expected: '已有 12 条作者润色样本（需 10 条）' },
  ])('says what the alarm needs and has: $expected', ({ answer, expected }) => {
    expect(voiceSampleWait(answer)?.text).toBe(expected)
  })
  it('says nothing it was not told', () => {
    expect(voiceSampleWait({ sample_count: 0 })).toBeNull()
    expect(voiceSampleWait(null)).toBeNull()
    expect(voiceSampleWait([])).toBeNull()
  })
})
