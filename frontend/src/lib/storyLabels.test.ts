import { describe, expect, it } from 'vitest'
import {
  beatPhaseLabel,
  castRoleLabel,
  characterTierLabel,
  compareForeshadowImportance,
  foreshadowImportance,
  foreshadowImportanceOptions,
  guardrailDimensionLabel,
  newCharacterAction,
  pacingLabel,
  qualityDimensionLabel,
  scoreColor,
  severityLabel,
} from './storyLabels'

describe('chapter-writing labels', () => {
  it.each([
    { label: beatPhaseLabel(' payoff '), expected: '兑现' },
    { label: beatPhaseLabel('climax'), expected: 'climax' },
    { label: pacingLabel('fast'), expected: '快' },
    { label: pacingLabel('  '), expected: '—' },
    { label: pacingLabel('brisk'), expected: 'brisk' },
    { label: qualityDimensionLabel('dialogue'), expected: '对话质量' },
    { label: characterTierLabel('major'), expected: 'T0' },
    { label: characterTierLabel('extra'), expected: 'T2' },
    { label: castRoleLabel('foreshadow_carrier'), expected: '伏笔位' },
    { label: castRoleLabel(undefined), expected: '支撑位' },
    { label: castRoleLabel('constructor'), expected: '支撑位' },
    { label: guardrailDimensionLabel('rhythm'), expected: '节奏' },
  ])('reads $expected', ({ label, expected }) => {
    expect(label).toBe(expected)
  })

  it.each([
    { value: 'ERROR', expected: { label: '严重', tag: 'error' } },
    { value: ' warning ', expected: { label: '重要', tag: 'warning' } },
    { value: 'Info', expected: { label: '轻微', tag: 'info' } },
    { value: 'odd', expected: { label: 'odd', tag: 'default' } },
    { value: '', expected: { label: '—', tag: 'default' } },
  ])('reads severity $value', ({ value, expected }) => {
    expect(severityLabel(value)).toEqual(expected)
  })

  it('names the new-character actions with their style keys', () => {
    expect(newCharacterAction('ephemeral')).toEqual({ label: '本章路人', style: 'ephemeral' })
    expect(newCharacterAction('create_bible_character')).toEqual({ label: '建档', style: 'create' })
    expect(newCharacterAction('something')).toEqual({ label: '无动作', style: 'ignore' })
  })

  it.each([
    { score: 0.75, colour: '#10b981' },
    { score: 0.74, colour: '#f59e0b' },
    { score: 0.5, colour: '#f59e0b' },
    { score: 0.49, colour: '#ef4444' },
  ])('colours the score $score', ({ score, colour }) => {
    expect(scoreColor(score)).toBe(colour)
  })
})

describe('foreshadowImportance', () => {
  it('reads the four values in any case and treats any other word as medium', () => {
    expect(foreshadowImportance(' CRITICAL ')).toMatchObject({
      label: '危急',
      order: 4,
      chipClass: 'vx-chip--danger',
      tag: 'error',
    })
    expect(foreshadowImportance('low')).toMatchObject({ label: '次要', chipClass: 'vx-chip--muted', tag: 'default' })
    for (const other of ['urgent', '', null])
      expect(foreshadowImportance(other)).toMatchObject({ value: 'medium', label: '一般', tag: 'info' })
  })

  it('offers the four in order and sorts highest first', () => {
    expect(foreshadowImportanceOptions.map((option) => option.label)).toEqual(['危急', '重要', '一般', '次要'])
    expect(['low', 'odd', 'critical', 'high'].sort(compareForeshadowImportance)).toEqual([
      'critical',
      'high',
      'odd',
      'low',
    ])
  })
})
