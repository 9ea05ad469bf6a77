import { describe, expect, it } from 'vitest'
import {
  dimensionChip,
  emptyWorldbuildingForm,
  isWorldbuildingEmpty,
  overallFill,
  savedTimeText,
  worldbuildingFormFrom,
  worldbuildingSections,
} from './worldbuildingForm'

const section = (dimension: string) => worldbuildingSections.find((item) => item.dimension === dimension)!

describe('worldbuilding form', () => {
  it('has the five dimensions with sixteen fields', () => {
    expect(worldbuildingSections.map((item) => [item.dimension, item.fields.length])).toEqual([
      ['core_rules', 3],
      ['geography', 4],
      ['society', 3],
      ['culture', 3],
      ['daily_life', 3],
    ])
  })

  it('loads a stored climate alone into the form: geography reads 1/4 and the book is not empty', () => {
    const form = worldbuildingFormFrom({
      geography: { climate: '四季如春', unknown_key: 'x' },
      society: 'not an object' as never,
    })
    expect(form.geography).toEqual({ terrain: '', climate: '四季如春', resources: '', ecology: '' })
    expect(form.society.politics).toBe('')
    expect(dimensionChip(form, section('geography'))).toEqual({ text: '1/4', kind: 'warning' })
    expect(dimensionChip(form, section('core_rules'))).toEqual({ text: '待填写', kind: 'muted' })
    expect(isWorldbuildingEmpty(form)).toBe(false)
    expect(isWorldbuildingEmpty(worldbuildingFormFrom({ core_rules: { power_system: '   ' } }))).toBe(true)
  })

  it.each([
    { filledDimensions: 0, expected: { filled: 0, percent: 0, kind: 'warning' } },
    { filledDimensions: 1, expected: { filled: 1, percent: 20, kind: 'warning' } },
    { filledDimensions: 2, expected: { filled: 2, percent: 40, kind: 'brand' } },
    { filledDimensions: 5, expected: { filled: 5, percent: 100, kind: 'success' } },
  ])('fills the bar for $filledDimensions dimensions', ({ filledDimensions, expected }) => {
    const form = emptyWorldbuildingForm()
    for (const item of worldbuildingSections.slice(0, filledDimensions))
      form[item.dimension][item.fields[0]!.key] = '有内容'
    expect(overallFill(form)).toEqual(expected)
    if (filledDimensions === 5) {
      for (const item of worldbuildingSections) expect(dimensionChip(form, item).text).toBe(`1/${item.fields.length}`)
    }
  })

  it('marks a dimension with every field filled', () => {
    const form = emptyWorldbuildingForm()
    for (const item of section('society').fields) form.society[item.key] = '文'
    expect(dimensionChip(form, section('society'))).toEqual({ text: '✓ 已填', kind: 'success' })
  })

  it('writes the saved time as two-digit hour and minute', () => {
    expect(savedTimeText(new Date(2026, 0, 2, 7, 5))).toBe('07:05')
  })
})
