import { describe, expect, it } from 'vitest'
import {
  attributeTexts,
  characterImportanceLabel,
  entityTypeLabel,
  importanceOptionsFor,
  locationImportanceCompact,
  locationImportanceLabel,
  locationTypeLabel,
  locationTypeName,
  locationTypePreviewLabel,
} from './knowledgeLabels'

describe('knowledge entity labels', () => {
  it.each([
    { label: entityTypeLabel(' location '), expected: '地点' },
    { label: characterImportanceLabel('secondary'), expected: '重要配角' },
    { label: characterImportanceLabel('core'), expected: '' },
    { label: locationImportanceLabel('core'), expected: '核心地点' },
    { label: locationImportanceLabel('capital'), expected: 'capital' },
    { label: locationTypeLabel('realm'), expected: '境界/领域' },
    { label: locationTypeName('realm'), expected: '领域' },
    { label: locationTypeName('island'), expected: 'island' },
    { label: locationTypePreviewLabel('realm'), expected: '秘境' },
    { label: locationTypePreviewLabel(''), expected: '其他' },
  ])('reads $expected', ({ label, expected }) => {
    expect(label).toBe(expected)
  })

  it('offers importance per entity type and compact location tags', () => {
    expect(importanceOptionsFor('character').map((option) => option.value)).toEqual(['primary', 'secondary', 'minor'])
    expect(importanceOptionsFor(null)).toEqual([])
    expect(locationImportanceCompact('important')).toEqual({ label: '重要', tag: 'warning' })
    expect(locationImportanceCompact('x')).toEqual({ label: '', tag: 'default' })
  })

  it('shows attributes as texts without empty values', () => {
    expect(attributeTexts({ 年龄: 17, 阵营: '北境', 空: '', 无: null })).toEqual({ 年龄: '17', 阵营: '北境' })
    expect(attributeTexts(undefined)).toEqual({})
  })
})
