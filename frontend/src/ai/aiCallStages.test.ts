import { describe, expect, it } from 'vitest'
import { AI_CALL_STAGES, stageLabel } from './aiCallStages'

describe('aiCallStages', () => {
  it('holds the 39 stages with unique dotted keys', () => {
    expect(AI_CALL_STAGES).toHaveLength(39)
    expect(new Set(AI_CALL_STAGES.map((stage) => stage.key)).size).toBe(39)
    for (const stage of AI_CALL_STAGES) expect(stage.key.split('.')).toHaveLength(3)
  })

  it('labels known keys and passes unknown ones through', () => {
    expect(stageLabel('autopilot.macro.planning')).toBe('宏观规划')
    expect(stageLabel('no.such.stage')).toBe('no.such.stage')
  })
})
