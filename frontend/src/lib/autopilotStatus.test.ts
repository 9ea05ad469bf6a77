import { describe, expect, it } from 'vitest'
import {
  autopilotProgressSignature,
  autopilotStatusSignature,
  autopilotUiState,
  isActiveWritingSubstep,
  pollBackoffMs,
  toMicroBeatPayload,
} from './autopilotStatus'

describe('autopilotUiState', () => {
  it.each([
    [undefined, 'idle'],
    [{ autopilot_status: 'running', current_stage: 'paused_for_review' }, 'paused'],
    [{ autopilot_status: 'running', requires_ai_review: true }, 'paused'],
    [{ autopilot_status: ' Running ', current_stage: 'writing' }, 'running'],
    [{ status: 'COMPLETED' }, 'completed'],
    [{ autopilot_status: 'error', needs_review: true }, 'error'],
    [{ autopilot_status: 'STOPPED' }, 'idle'],
    [{}, 'idle'],
  ])('%j → %s', (status, expected) => {
    expect(autopilotUiState(status)).toBe(expected)
  })
})

describe('pollBackoffMs', () => {
  it.each([
    [0, 4000],
    [1, 8000],
    [3, 32000],
    [4, 60000],
    [20, 60000],
  ])('%i failures wait %i ms', (failures, expected) => {
    expect(pollBackoffMs(failures)).toBe(expected)
  })

  it('caps the factor at 128 times the base', () => {
    expect(pollBackoffMs(10, { baseMs: 100, maxMs: 1e9 })).toBe(12800)
  })
})

describe('signatures', () => {
  it('change only with the fields they cover', () => {
    const status = {
      autopilot_status: 'running',
      current_stage: 'writing',
      current_chapter_number: 3,
      planned_micro_beats: [{}, {}],
    }
    const progress = autopilotProgressSignature(status)
    expect(progress).toBe('0|0|writing|0|0|3|0|running|')
    expect(autopilotProgressSignature({ ...status, accumulated_words: 900 })).toBe(progress)
    expect(autopilotStatusSignature({ ...status, accumulated_words: 900 })).not.toBe(autopilotStatusSignature(status))
    expect(autopilotStatusSignature(status).split('|')[7]).toBe('2')
    expect(
      autopilotStatusSignature({
        ...status,
        last_chapter_audit: { chapter_number: 3, tension: 7, narrative_sync_ok: true },
      }).endsWith('|3:7:1:::0'),
    ).toBe(true)
    expect(autopilotProgressSignature(null)).toBe('')
  })

  it('reduces beats to the fields the backend stores', () => {
    expect(toMicroBeatPayload([{ description: 'd', target_words: 300, pov: 'x', focus: 'pacing' }])).toEqual([
      {
        description: 'd',
        target_words: 300,
        focus: 'pacing',
        location_id: undefined,
        active_action: undefined,
        emotion_gap: undefined,
        forbidden_drift: undefined,
      },
    ])
    expect(isActiveWritingSubstep('llm_calling')).toBe(true)
    expect(isActiveWritingSubstep('idle')).toBe(false)
  })
})
