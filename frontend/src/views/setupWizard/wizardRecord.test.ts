import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  chooseWizardStep,
  isWizardCompleted,
  isWizardOutlineFresh,
  markWizardCompleted,
  readWizardState,
  saveWizardLastStep,
  wizardStorageKey,
  writeWizardState,
  type DetectionFacts,
} from './wizardRecord'
import { emptyWorldbuildingValues, worldbuildingStepPassed } from './bibleStageRules'
import { memoryStorage } from '../../lib/testing/memoryStorage'

const DAY = 86400000
let local: Storage

beforeEach(() => {
  local = memoryStorage()
  vi.stubGlobal('window', { localStorage: local, sessionStorage: memoryStorage() })
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2026-01-10T00:00:00Z'))
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('the wizard record', () => {
  it('merges patches, stamps the outline and drops cleared members', () => {
    saveWizardLastStep('n1', 3)
    writeWizardState('n1', { plotOutline: { main_story_overview: '主线' }, invocationSessionId: 's-1' })
    const written = readWizardState('n1')!
    expect(written).toMatchObject({
      v: 4,
      novelId: 'n1',
      lastStep: 3,
      invocationSessionId: 's-1',
      plotOutlineSavedAt: Date.now(),
    })
    writeWizardState('n1', { plotOutline: undefined, invocationSessionId: undefined })
    const cleared = readWizardState('n1')!
    expect('plotOutline' in cleared || 'plotOutlineSavedAt' in cleared || 'invocationSessionId' in cleared).toBe(false)
    expect(cleared.lastStep).toBe(3)
    expect(isWizardCompleted('n1')).toBe(false)
    markWizardCompleted('n1')
    expect(isWizardCompleted('n1')).toBe(true)
  })

  it.each([
    ['invalid JSON', '{broken'],
    ['another novel', JSON.stringify({ v: 4, novelId: 'other', savedAt: 1, wizardCompleted: true, lastStep: 4 })],
    ['a list', '[1]'],
  ])('ignores a stored record that is %s, and the next write replaces it', (_, stored) => {
    local.setItem(wizardStorageKey('n1'), stored)
    expect(readWizardState('n1')).toBeUndefined()
    expect(isWizardCompleted('n1')).toBe(false)
    saveWizardLastStep('n1', 2)
    expect(readWizardState('n1')).toEqual({ v: 4, novelId: 'n1', savedAt: Date.now(), lastStep: 2 })
  })

  it('keeps the cached outline fresh for seven days', () => {
    writeWizardState('n1', { plotOutline: { main_story_overview: '主线' } })
    vi.setSystemTime(Date.now() + 6 * DAY)
    expect(isWizardOutlineFresh(readWizardState('n1'))).toBe(true)
    vi.setSystemTime(Date.now() + 2 * DAY)
    // A later write of another member does not refresh the outline's age.
    saveWizardLastStep('n1', 4)
    expect(isWizardOutlineFresh(readWizardState('n1'))).toBe(false)
    expect(isWizardOutlineFresh(undefined)).toBe(false)
  })
})

describe('choosing the step an opening shows', () => {
  const facts = (world: boolean, characters: boolean, locations: boolean, outline: boolean): DetectionFacts => ({
    worldbuildingPassed: world,
    charactersFound: characters,
    locationsFound: locations,
    outlineSaved: outline,
  })
  const record = (fields: object) => ({ v: 4, novelId: 'n1', savedAt: 1, ...fields })

  it.each([
    ['nothing stored, no record', undefined, facts(false, false, false, false), 1, 0],
    ['worldbuilding only', undefined, facts(true, false, false, false), 1, 1],
    ['worldbuilding and characters', undefined, facts(true, true, false, false), 2, 2],
    ['all but the outline', undefined, facts(true, true, true, false), 3, 3],
    ['everything', undefined, facts(true, true, true, true), 5, 5],
    ['a record on step 4 wins over less stored', record({ lastStep: 4 }), facts(true, false, false, false), 4, 4],
    [
      'a completed record lets the detection decide',
      record({ lastStep: 4, wizardCompleted: true }),
      facts(true, true, false, false),
      2,
      2,
    ],
    ['a record on step 3 of a book closed there', record({ lastStep: 3 }), facts(true, true, true, false), 3, 3],
  ])('%s', (_, stored, found, step, resumeStep) => {
    expect(chooseWizardStep(stored, found)).toEqual({ step, resumeStep })
  })
})

describe('whether the worldbuilding step passed', () => {
  const world = (filled: string[]) => {
    const values = emptyWorldbuildingValues()
    for (const dimension of filled) values[dimension as keyof typeof values] = { note: '已填写' }
    return values
  }

  it('needs a value in every one of the five dimensions', () => {
    expect(worldbuildingStepPassed(world(['core_rules', 'geography', 'society', 'culture', 'daily_life']))).toBe(true)
    // A run that failed after two dimensions left them stored: the step is not done.
    expect(worldbuildingStepPassed(world(['core_rules', 'geography']))).toBe(false)
    expect(worldbuildingStepPassed(world([]))).toBe(false)
  })

  it('opens a book whose failed run left only a style on step 1, not done and without a resume notice', () => {
    // The model's unrelated reply was stored as the style; no dimension passed.
    const passed = worldbuildingStepPassed(world([]))
    expect(
      chooseWizardStep(undefined, {
        worldbuildingPassed: passed,
        charactersFound: false,
        locationsFound: false,
        outlineSaved: false,
      }),
    ).toEqual({
      step: 1,
      resumeStep: 0,
    })
  })
})
