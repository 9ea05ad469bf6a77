import { describe, expect, it } from 'vitest'
import {
  appendLines,
  filterLines,
  isNoiseLine,
  makeTerminalLine,
  nextRetry,
  nextStageTag,
  progressStripText,
  resumeSeq,
  sourceLabel,
  sourceName,
  stageTagType,
  type StreamFrame,
} from './terminalLines'

const line = (frame: StreamFrame, id = 1) => makeTerminalLine(frame, id)

describe('terminal lines', () => {
  it('reads a backend log line into time, level, source and text', () => {
    const made = line({
      type: 'log_line',
      message: '2024-05-01 10:00:00.123 INFO pid=12 engine.x started',
      metadata: {},
    })
    expect([made.time, made.level, made.source, made.text, made.kind]).toEqual([
      '10:00:00',
      'INFO',
      'engine.x',
      'started',
      'info',
    ])
  })

  it.each([
    ['beat_error', { type: 'beat_error', message: '记录到连续失败 1 次' }, 'err', 'INFO'],
    ['WARNING log line', { type: 'log_line', message: 'x', metadata: { level: 'WARNING' } }, 'warn', 'WARN'],
    ['CRITICAL log line', { type: 'log_line', message: 'x', metadata: { level: 'critical' } }, 'err', 'CRIT'],
    ['debug', { type: 'log_line', message: 'x', metadata: { level: 'DEBUG' } }, 'debug', 'DEBUG'],
    ['stage change', { type: 'stage_change', message: '阶段变更：正文撰写 → 章节审计' }, 'warn', 'INFO'],
    ['beat complete', { type: 'beat_complete', message: '片段 3 已生成完毕' }, 'ok', 'INFO'],
    ['end of run', { type: 'autopilot_complete', message: '自动驾驶已停止' }, 'dim', 'INFO'],
    ['access log', { type: 'log_line', message: 'x', metadata: { logger: 'access' } }, 'http', 'HTTP'],
    ['audit event', { type: 'audit_event', message: '张力值: 72/100' }, 'info', 'INFO'],
  ] as const)('gives %s its kind and level', (_name, frame, kind, level) => {
    const made = line(frame as StreamFrame)
    expect([made.kind, made.level]).toEqual([kind, level])
  })

  it('recognises an HTTP request line and its status kind', () => {
    const made = line({ type: 'log_line', message: '12:00:01 INFO server.x 127.0.0.1 - "GET /api/v1/x HTTP/1.1" 503' })
    expect(made.kind).toBe('http')
    expect(made.http).toEqual({ method: 'GET', path: '/api/v1/x', status: 503, statusKind: 'err' })
  })

  it('cuts a long text for display but keeps it whole, and drops emoji', () => {
    const made = line({ type: 'log_line', message: 'x'.repeat(5000) })
    expect(made.text.length).toBe(4000)
    expect(made.text.endsWith('…')).toBe(true)
    expect(made.fullText.length).toBe(5000)
    expect(line({ type: 'log_line', message: '🚀 完成 ⚡️' }).text).toBe('完成')
  })

  it('shows an unreadable time as dashes', () => {
    expect(line({ type: 'progress', message: 'x', timestamp: 'not a time' }).time).toBe('--:--:--')
  })

  it.each([
    ['', 'runtime'],
    ['file', 'runtime'],
    ['interfaces.api.v1.engine.autopilot_routes', 'engine.autopilot'],
    ['engine.x', 'engine.x'],
    ['a.b.c.d.e', 'c.d.e'],
  ])('shows logger %j as %j', (logger, shown) => expect(sourceName(logger)).toBe(shown))

  it.each([
    ['runtime', '运行'],
    ['engine.autopilot', '自动驾驶'],
    ['engine.autopilot.daemon', '自动驾驶'],
    ['engine.persist', '存储'],
    ['db.connection', '存储'],
    ['engine.stream', '推流'],
    ['engine.signal', '控制'],
    ['engine.budget', '上下文'],
    ['server.access', '请求'],
    ['application.ai.llm_gateway', '模型'],
    ['chapter_aftermath_pipeline', '撰写'],
    ['c.d.e', '系统'],
  ])('draws source %j as %j', (source, shown) => expect(sourceLabel(source)).toBe(shown))

  it('drops the noise of the stream bus and the chapter stream', () => {
    expect(isNoiseLine({ type: 'log_line', message: '[StreamingBus] publish: n1, 3 chars' })).toBe(true)
    expect(isNoiseLine({ type: 'log_line', message: '[SSE] 发送 Chapter chunk' })).toBe(true)
    expect(isNoiseLine({ type: 'log_line', message: '[SSE] chapter_start' })).toBe(false)
    expect(isNoiseLine({ type: 'audit_event', message: '[StreamingBus] publish:' })).toBe(false)
  })

  it('keeps only important lines that match the search', () => {
    const lines = [
      line({ type: 'log_line', message: 'db slow', metadata: { level: 'WARNING' } }, 1),
      line({ type: 'log_line', message: 'db fine', metadata: { level: 'INFO' } }, 2),
      line({ type: 'log_line', message: 'other', metadata: { level: 'ERROR', logger: 'db.connection' } }, 3),
      line({ type: 'log_line', message: 'cache', metadata: { level: 'ERROR' } }, 4),
      line({ type: 'log_line', message: 'x', metadata: { logger: 'access' } }, 5),
    ]
    expect(filterLines(lines, { search: 'DB', hideHttp: false, importantOnly: true }).map((l) => l.id)).toEqual([1, 3])
    expect(filterLines(lines, { search: '', hideHttp: true, importantOnly: false }).map((l) => l.id)).toEqual([
      1, 2, 3, 4,
    ])
  })
})

describe('terminal buffer and resume point', () => {
  const ids = (from: number, to: number) =>
    Array.from({ length: to - from + 1 }, (_, i) => line({ type: 'log_line', message: `l${from + i}` }, from + i))

  it.each([
    ['room for the batch', 3, 2, 10, [1, 2, 3, 4, 5]],
    ['the oldest dropped', 8, 4, 10, [3, 4, 5, 6, 7, 8, 9, 10, 11, 12]],
    ['a batch larger than the buffer keeps its newest', 5, 12, 10, [8, 9, 10, 11, 12, 13, 14, 15, 16, 17]],
    ['an empty batch', 4, 0, 10, [1, 2, 3, 4]],
  ])('appends with %s', (_name, old, added, limit, kept) => {
    const lines = ids(1, old)
    const batch = added ? ids(old + 1, old + added) : []
    expect(appendLines(lines, batch, limit).map((l) => l.id)).toEqual(kept)
  })

  it('keeps 1000 lines by default and leaves the old buffer as it was', () => {
    const lines = ids(1, 999)
    const next = appendLines(lines, ids(1000, 1003))
    expect(next).toHaveLength(1000)
    expect(next[0]?.id).toBe(4)
    expect(lines).toHaveLength(999)
  })

  it.each([
    ['a larger seq advances', 57, { type: 'log_line', metadata: { seq: 60 } }, 60],
    ['a replayed older seq does not go back', 57, { type: 'log_line', metadata: { seq: 12, replay: true } }, 57],
    ['a frame without seq leaves it', 57, { type: 'stage_change', metadata: {} }, 57],
    ['a seq given as text is ignored', 57, { type: 'log_line', metadata: { seq: '90' } }, 57],
  ] as const)('resume point: %s', (_name, last, frame, next) => {
    expect(resumeSeq(last, frame as StreamFrame)).toBe(next)
  })
})

describe('terminal progress, stage tag and reconnects', () => {
  it('builds the progress strip from the metadata, else the message', () => {
    const frame = {
      type: 'progress',
      message: '全书 1/10 章',
      metadata: {
        stage: 'writing',
        writing_substep_label: '整章正文撰写',
        accumulated_words: 1500,
        chapter_target_words: 2500,
        context_tokens: 9000,
      },
    }
    expect(progressStripText(frame)).toBe('整章正文撰写 · 1500/2500字(60%) · 9000tok')
    expect(progressStripText({ type: 'progress', message: '全书 1/10 章', metadata: { stage: 'auditing' } })).toBe(
      '全书 1/10 章',
    )
  })

  it('waits 3, 6, 12, 24 and then 30 seconds between retries', () => {
    let count = 0
    const delays: number[] = []
    for (let i = 0; i < 6; i += 1) {
      const next = nextRetry(count)
      count = next.count
      delays.push(next.delayMs)
    }
    expect(delays).toEqual([3000, 6000, 12000, 24000, 30000, 30000])
  })

  it('follows stage changes, running sub-steps and the end of the run', () => {
    let tag = { stage: '', status: '', label: '—' }
    tag = nextStageTag(tag, {
      stage: 'writing',
      stage_label: '正文撰写',
      autopilot_status: 'running',
      autopilot_status_label: '运行中',
    })
    expect(tag).toEqual({ stage: 'writing', status: 'running', label: '正文撰写' })
    expect(stageTagType(tag)).toBe('success')
    tag = nextStageTag(tag, {
      stage: 'writing',
      stage_label: '正文撰写',
      writing_substep: 'outline_planning',
      writing_substep_label: '章节规划',
    })
    expect(tag.label).toBe('章节规划')
    tag = nextStageTag(tag, { to_stage: 'auditing', to_label: '章节审计' })
    expect([tag.stage, tag.label, stageTagType(tag)]).toEqual(['auditing', '章节审计', 'warning'])
    tag = nextStageTag(tag, {
      stage: 'auditing',
      stage_label: '章节审计',
      autopilot_status: 'error',
      autopilot_status_label: '异常挂起',
    })
    expect([tag.stage, tag.label, stageTagType(tag)]).toEqual(['error', '异常挂起', 'error'])
  })
})
