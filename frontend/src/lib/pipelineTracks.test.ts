import { describe, expect, it } from 'vitest'
import {
  aftermathView,
  auditNote,
  auditStep,
  beatCard,
  dwellText,
  eventAge,
  recentEvents,
  stepState,
  storyDwellSeconds,
  storyWave,
} from './pipelineTracks'

describe('story track', () => {
  it.each([
    [11, 0],
    [0, 0],
    ['4', 0],
    [4.5, 0],
    [null, 0],
    [1, 1],
    [10, 10],
  ])('wave index %j reads as step %i', (index, wave) => {
    expect(storyWave({ story_pipeline_wave_index: index })).toBe(wave)
  })

  it('mutes every step and hides the dwell without a current step', () => {
    const status = { story_pipeline_wave_index: 11, story_pipeline_wave_entered_at: 100 }
    expect([1, 5, 10].map((i) => stepState(i, storyWave(status)))).toEqual(['muted', 'muted', 'muted'])
    expect(storyDwellSeconds(status, 200)).toBeNull()
    expect([3, 4, 5].map((i) => stepState(i, 4))).toEqual(['done', 'current', 'pending'])
  })

  it('simulates the after-chapter progress while it runs', () => {
    const noStart = aftermathView({ story_pipeline_wave_index: 8 }, 1000)
    expect(noStart.shown).toBe(true)
    expect(noStart.states).toEqual([
      'current',
      'pending',
      'pending',
      'pending',
      'pending',
      'pending',
      'pending',
      'pending',
    ])
    expect(noStart.hint).toBe('正在处理：摘要事件')
    const tenSeconds = aftermathView({ story_pipeline_wave_index: 8, story_pipeline_wave_entered_at: 990 }, 1000)
    expect(tenSeconds.states.slice(0, 5)).toEqual(['done', 'done', 'done', 'current', 'pending'])
  })

  it('shows failed summary steps only once the work is no longer live', () => {
    const failed = {
      story_pipeline_wave_index: 9,
      aftermath_live_status: 'failed',
      narrative_sync_ok: false,
      vector_stored: false,
    }
    const view = aftermathView(failed, 0)
    expect(view.states.slice(0, 3)).toEqual(['fail', 'fail', 'pending'])
    expect(view.hint).toBe('2 项需复查')
    const live = aftermathView({ ...failed, story_pipeline_wave_index: 8 }, 0)
    expect(live.states).not.toContain('fail')
  })

  it('takes the outcome of the last audit when the live one is for another chapter', () => {
    const view = aftermathView(
      {
        story_pipeline_wave_index: 10,
        aftermath_live_status: 'done',
        aftermath_live_chapter_number: 2,
        current_chapter_number: 3,
        vector_stored: false,
        last_chapter_audit: { vector_stored: true, character_reconcile_ok: true },
      },
      0,
    )
    expect(view.states[2]).toBe('done')
    expect(view.states[6]).toBe('done')
    expect(view.hint).toBe('2/8 已确认')
  })

  it('cards the script and prose waves', () => {
    expect(beatCard({ story_pipeline_wave_index: 4 })).toEqual({
      title: '正文撰写',
      hint: '',
      detail: '实时撰写正文中（目标 ? 字）',
    })
    expect(beatCard({ story_pipeline_wave_index: 3, chapter_target_words: 2500 })?.hint).toBe('目标 2500 字')
    expect(beatCard({ story_pipeline_wave_index: 5 })).toBeNull()
  })

  it('lists the last twelve events newest first', () => {
    const events = Array.from({ length: 15 }, (_, i) => ({ t: i, wave: 1, label: `e${i}` }))
    const recent = recentEvents({ story_pipeline_events: events })
    expect(recent).toHaveLength(12)
    expect(recent[0]?.label).toBe('e14')
  })
})

describe('texts', () => {
  it.each([
    [-5, '本步已停留 0 秒'],
    [59.9, '本步已停留 59 秒'],
    [125, '本步已停留 2 分 5 秒'],
  ])('dwell of %f s', (seconds, expected) => expect(dwellText(seconds)).toBe(expected))

  it.each([
    ['x', 1000, '—'],
    [956, 1000, '44s 前'],
    [955, 1000, '0m 前'],
    [1, 3600, '59m 前'],
    [0, 3600, '1h 前'],
  ])('age of an event at %j seen at %i', (t, now, expected) => expect(eventAge(t, now)).toBe(expected))
})

describe('audit track', () => {
  it.each([
    [{ writing_substep: 'pipeline_done' }, 1],
    [{ audit_progress: 'voice_check', current_stage: 'auditing' }, 2],
    [{ writing_substep: 'audit_aftermath' }, 3],
    [{ audit_progress: 'tension_scoring' }, 4],
    [{ current_stage: 'auditing', last_chapter_audit: { chapter_number: 1 } }, 5],
    [{ current_stage: 'auditing' }, 1],
    [{ current_stage: 'writing' }, 0],
  ])('%j is at step %i', (status, step) => expect(auditStep(status)).toBe(step))

  it('notes what each step found', () => {
    expect(auditNote({ last_chapter_audit: { similarity_score: 0.7, drift_alert: true } }, 2)).toBe(
      '文风相似度 0.700 · 漂移告警',
    )
    expect(auditNote({ audit_aftermath_reused: true }, 3)).toBe('已复用写作管线第 8 步结果，未重复执行叙事 / 向量 / KG')
    expect(auditNote({ last_chapter_audit: { narrative_sync_ok: true, triples_extracted: true } }, 3)).toBe(
      '叙事已同步 · KG 已抽取',
    )
    expect(auditNote({ last_chapter_audit: { tension: 50 } }, 4)).toBe('张力 50/100')
    expect(auditNote({}, 5)).toBe('结果写入状态面板')
  })
})
