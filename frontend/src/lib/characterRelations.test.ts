import { describe, expect, it } from 'vitest'
import type { KnowledgeFact } from '../api/knowledgeApi'
import {
  isPlaceholderName,
  knownCharacterNames,
  mergeCharacterRelations,
  parseRelationshipText,
  unquote,
} from './characterRelations'

const known = ['沈青鸾', '林舟', '沈月', '阿七']

describe('parseRelationshipText', () => {
  it.each([
    { text: '师父：沈月，严厉而护短', expected: { predicate: '师父', target: '沈月' } },
    { text: '宿敌: 「沈青鸾」; 多年恩怨', expected: { predicate: '宿敌', target: '沈青鸾' } },
    { text: '暗中保护「沈月」的影卫', expected: { predicate: '暗中保护 的影卫', target: '沈月' } },
    { text: '与林舟是结拜兄弟', expected: { predicate: '结拜兄弟', target: '林舟' } },
    { text: '和沈月', expected: { predicate: '关系', target: '沈月' } },
    { text: '曾被沈青鸾所救，', expected: { predicate: '曾被 所救', target: '沈青鸾' } },
    { text: '沈月', expected: { predicate: '提及', target: '沈月' } },
    { text: '同门：char_3', expected: null },
    { text: '总提起 char 3', expected: null },
    { text: '   ', expected: null },
    { text: '一个无名之人', expected: null },
  ])('reads "$text"', ({ text, expected }) => {
    expect(parseRelationshipText(text, '阿七', known)).toEqual(expected)
  })

  it('never names the character itself and prefers the longest name', () => {
    expect(parseRelationshipText('师父：阿七', '阿七', known)).toBeNull()
    expect(parseRelationshipText('敬重沈青鸾', '林舟', known)).toEqual({ predicate: '敬重', target: '沈青鸾' })
  })

  it('cuts a long predicate to 120 characters and refuses a target over 80', () => {
    expect(parseRelationshipText(`${'长'.repeat(200)}林舟`, '阿七', known)?.predicate).toBe('长'.repeat(120))
    expect(parseRelationshipText(`友：${'名'.repeat(81)}`, '阿七', known)).toBeNull()
  })
})

describe('names and quotes', () => {
  it.each(['char 005', 'Character-12', ' char_3 ', 'CHAR7'])('treats %s as a placeholder', (name) => {
    expect(isPlaceholderName(name)).toBe(true)
  })

  it.each(['char', 'charlie 5', '林舟'])('treats %s as a name', (name) => {
    expect(isPlaceholderName(name)).toBe(false)
  })

  it('unquotes nested pairs down to one character', () => {
    expect(unquote('「『沈月』」')).toBe('沈月')
    expect(unquote('（"a"）')).toBe('a')
    expect(unquote('「沈月')).toBe('「沈月')
  })

  it('lists distinct usable names, longest first', () => {
    expect(
      knownCharacterNames([{ name: ' 林舟 ' }, { name: '沈青鸾' }, { name: 'char 1' }, { name: '林舟' }, {}]),
    ).toEqual(['沈青鸾', '林舟'])
  })
})

const fact = (
  subject: string,
  predicate: string,
  object: string,
  entity_type: string | null = 'character',
): KnowledgeFact => ({
  id: `${subject}-${predicate}-${object}`,
  subject,
  predicate,
  object,
  entity_type,
})

describe('mergeCharacterRelations', () => {
  it('keeps character facts without placeholders and appends the new bible relations', () => {
    const merged = mergeCharacterRelations(
      [fact('林舟', '师父', '沈月'), fact('林舟', '位于', '青石镇', 'location'), fact('char 005', '认识', '林舟')],
      [
        {
          name: '林舟',
          relationships: ['师父：沈月，严厉而护短', { target: '阿七', relation: '', description: '  少年玩伴 ' }],
        },
        { name: 'char 9', relationships: ['朋友：林舟'] },
        {
          name: '阿七',
          relationships: [{ target: 'char_2', relation: '同伙' }, { target: ' ', relation: '谁' }, '敬重林舟', 42],
        },
        { name: '沈月' },
      ],
    )
    expect(merged.map((item) => [item.id, item.subject, item.predicate, item.object, item.note ?? ''])).toEqual([
      ['林舟-师父-沈月', '林舟', '师父', '沈月', ''],
      ['bible-rel-2', '林舟', '关系', '阿七', '少年玩伴'],
      ['bible-rel-3', '阿七', '敬重', '林舟', '敬重林舟'],
    ])
    expect(merged.every((item) => item.entity_type === 'character')).toBe(true)
  })

  it('adds a bible relation stated twice only once', () => {
    const merged = mergeCharacterRelations(
      [],
      [
        {
          name: '林舟',
          relationships: [
            { target: '沈月', relation: '师徒' },
            { target: ' 沈月 ', relation: '师徒 ', description: '二次' },
          ],
        },
      ],
    )
    expect(merged.map((item) => item.id)).toEqual(['bible-rel-1'])
  })

  it('cuts a text relation note to 240 characters', () => {
    const long = `友：沈月，${'长'.repeat(300)}`
    const [relation] = mergeCharacterRelations([], [{ name: '林舟', relationships: [long] }])
    expect(Array.from(String(relation?.note)).length).toBe(240)
  })
})
