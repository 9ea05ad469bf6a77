import { describe, expect, it } from 'vitest'
import { confidencePercent, confirmedRow, sourceTagType, tripleRow } from './tripleRows'

describe('triple rows', () => {
  it('reads ends by text or by entity id, and an absent confidence as certain', () => {
    expect(
      tripleRow({
        id: 't1',
        subject: '林舟',
        predicate: '认识',
        object: '沈月',
        source_type: 'chapter_inferred',
        confidence: 0.6,
        is_starred: true,
      }),
    ).toEqual({
      id: 't1',
      subject: '林舟',
      predicate: '认识',
      object: '沈月',
      sourceType: 'chapter_inferred',
      confidence: 0.6,
      starred: true,
    })
    expect(
      tripleRow({ id: 't2', subject_id: 'c1', predicate: '到访过', object_id: 'l1', confidence: null }),
    ).toMatchObject({
      subject: 'c1',
      object: 'l1',
      sourceType: '',
      confidence: 1,
      starred: false,
    })
  })

  it.each([
    { source: 'manual', tag: 'success' },
    { source: 'chapter_inferred', tag: 'info' },
    { source: 'ai_generated', tag: 'default' },
  ])('tags $source as $tag', ({ source, tag }) => {
    expect(sourceTagType(source)).toBe(tag)
  })

  it('turns a confirmed inferred row manual and certain, and writes whole percentages', () => {
    const row = tripleRow({ id: 't1', predicate: '认识', source_type: 'chapter_inferred', confidence: 0.666 })
    expect(confidencePercent(row.confidence)).toBe('67%')
    expect(confirmedRow(row)).toMatchObject({ sourceType: 'manual', confidence: 1 })
  })
})
