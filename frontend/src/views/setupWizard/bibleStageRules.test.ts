import { describe, expect, it } from 'vitest'
import {
  characterForSaving,
  characterFromBible,
  characterFromStream,
  characterMatchKey,
  locationsForSaving,
  splitRoleDescription,
  worldbuildingFromPayload,
  worldbuildingFromWorldSettings,
} from './bibleStageRules'
import { parseLooseJsonObject, readBindingPath, resolveOutputBindings } from './invocationResults'

describe('worldbuilding readers', () => {
  it('lets later sources win field by field and keeps only the table fields', () => {
    const values = worldbuildingFromPayload({
      dimensions: { core_rules: { power_system: '灵根', physics_rules: '旧' }, geography: 'not an object' },
      worldbuilding: { core_rules: { physics_rules: ' 新 ', unknown: 'x' } },
      society: { politics: 42 },
    })
    expect(values.core_rules).toEqual({ power_system: '灵根', physics_rules: '新' })
    expect(values.society).toEqual({ politics: '42' })
    expect(values.geography).toEqual({})
  })

  it('reads "{dimension}.{field}" settings of the bible', () => {
    const values = worldbuildingFromWorldSettings([
      { name: 'culture.history.old', description: ' 旧案 ' },
      { name: 'weather.rain', description: '雨' },
      { name: 'nodot', description: 'x' },
      { name: 'geography.', description: 'x' },
    ])
    expect(values.culture).toEqual({ 'history.old': '旧案' })
    expect(values.geography).toEqual({})
  })
})

describe('characters', () => {
  it.each([
    ['', '主角 - 少年剑客', '主角', '少年剑客'],
    ['主角', '主角 - 少年剑客', '主角', '少年剑客'],
    ['反派', '阴沉 - 谋士', '反派', '阴沉 - 谋士'],
    ['', '没有分隔', '', '没有分隔'],
  ])('splits role %j and description %j', (role, description, wantRole, wantDescription) => {
    expect(splitRoleDescription(role, description)).toEqual({ role: wantRole, description: wantDescription })
  })

  it('completes a stored character from the streamed one and saves the joined form with a made-up id', () => {
    const streamed = characterFromStream({
      name: '林舟',
      flaw: '多疑',
      want: '复仇',
      relationships: ['师父'],
      voice_profile: { style: '冷' },
    })
    expect(streamed).toMatchObject({
      personality: '多疑',
      core_motivation: '复仇',
      relationships: [{ target: '师父', relation: '', description: '' }],
    })
    const stored = characterFromBible(
      { name: '林舟', description: '主角 - 少年剑客', personality: '', relationships: [] },
      new Map([[characterMatchKey(streamed), streamed]]),
    )
    expect(stored).toMatchObject({
      role: '主角',
      description: '少年剑客',
      personality: '多疑',
      voice_profile: { style: '冷' },
    })
    stored.relationships.push({ target: ' ', relation: '', description: '' })
    const saved = characterForSaving(stored, 'n1', 2)
    expect(saved).toMatchObject({ id: 'n1-char-2', description: '主角 - 少年剑客', role: '主角' })
    expect(saved.relationships).toEqual([{ target: '师父', relation: '', description: '' }])
  })

  it('saves children of a removed location without a parent', () => {
    const saved = locationsForSaving([
      { id: 'a', name: '山门', location_type: '', description: '', parent_id: 'gone' },
      { id: 'b', name: '大殿', location_type: 'city', description: '', parent_id: 'a' },
    ])
    expect(saved).toEqual([
      { id: 'a', name: '山门', description: '', location_type: '场景' },
      { id: 'b', name: '大殿', description: '', location_type: 'city', parent_id: 'a' },
    ])
  })
})

describe('invocation results', () => {
  it.each([
    ['{"a":1}', { a: 1 }],
    ['前言\n```JSON\n{"a":2}\n```', { a: 2 }],
    ['答：{"a":3} 完', { a: 3 }],
    ['[1,2]', undefined],
    ['   ', undefined],
  ])('parses %j loosely', (text, want) => {
    expect(parseLooseJsonObject(text)).toEqual(want)
  })

  it.each([
    ['$', { a: 1 }, { a: 1 }],
    ['$.items[0].name', { items: [{ name: 'x' }] }, 'x'],
    ['items[-1]', { items: [1, 2, 3] }, 3],
    ['items[*].name', { items: [{ name: 'x' }, { name: 'y' }, {}] }, ['x', 'y']],
    ['items[9]', { items: [1] }, undefined],
    ['a.b', { a: 'text' }, undefined],
    ['items[x', { items: [1] }, undefined],
  ])('follows %s', (path, value, want) => {
    expect(readBindingPath(value, path)).toEqual(want)
  })

  it('resolves bindings by source path, alias or variable key, rebuilding dotted keys', () => {
    const { byAlias, byVariableKey } = resolveOutputBindings(
      { 'worldbuilding.style': '冷峻', 'plot.a': 1, 'plot.b.c': 2, nested: { x: 5 } },
      [
        { alias: 'style', variable_key: 'worldbuilding.style' },
        { source_path: 'plot', variable_key: 'plot.outline' },
        { source_path: 'nested.x', alias: 'x' },
        { alias: 'missing' },
      ],
    )
    expect(byVariableKey).toEqual({ 'worldbuilding.style': '冷峻', 'plot.outline': { a: 1, b: { c: 2 } } })
    expect(byAlias).toEqual({ style: '冷峻', x: 5 })
  })
})

describe('location preview graph', () => {
  it('orders the type categories and links every location to the first', async () => {
    const { locationTypePreviewLabel, locationTypePreviewLabels } = await import('../../lib/knowledgeLabels')
    const { locationPreviewGraph } = await import('./bibleStageRules')
    const graph = locationPreviewGraph(
      [
        { id: 'a', name: '无名', location_type: '' },
        { id: 'b', name: '秘境', location_type: 'realm' },
        { id: 'c', name: '城', location_type: 'city' },
      ],
      locationTypePreviewLabel,
      locationTypePreviewLabels,
    )
    expect(graph.categories).toEqual(['城市', '秘境', '其他'])
    expect(graph.nodes.map((node) => node.category)).toEqual([2, 1, 0])
    expect(graph.links).toEqual([
      { source: 'a', target: 'b', value: 1 },
      { source: 'a', target: 'c', value: 1 },
    ])
    expect(
      locationPreviewGraph([{ id: 'a', name: 'x' }], locationTypePreviewLabel, locationTypePreviewLabels).links,
    ).toEqual([])
  })
})
