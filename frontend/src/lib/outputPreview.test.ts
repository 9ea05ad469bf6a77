import { describe, expect, it } from 'vitest'
import { lookupPath, parseOutputJson, previewBinding } from './outputPreview'

describe('parseOutputJson', () => {
  it.each([
    { name: 'plain JSON with blanks around it', content: '  {"title": "雨夜"}\n', expected: { title: '雨夜' } },
    { name: 'a list', content: '[1, 2]', expected: [1, 2] },
    {
      name: 'a json fence after prose',
      content: '结果如下：\n```json\n{"title": "雨夜"}\n```\n以上。',
      expected: { title: '雨夜' },
    },
    { name: 'a bare fence', content: '```\n{"a": 1}\n```', expected: { a: 1 } },
    { name: 'an object wrapped in prose', content: '好的，{"a": {"b": 2}} 就是这样', expected: { a: { b: 2 } } },
    {
      name: 'characters cut off inside the third item',
      content: '{"characters": [{"name": "林舟", "note": "说\\"走\\"]"}, {"name": "阿青"}, {"name": "老',
      expected: { characters: [{ name: '林舟', note: '说"走"]' }, { name: '阿青' }] },
    },
    {
      name: 'locations cut off after two items inside a fence',
      content: '```json\n{"summary": "略", "locations": [{"name": "渡口", "tags": ["水", "夜"]}, {"name": "塔"},',
      expected: { locations: [{ name: '渡口', tags: ['水', '夜'] }, { name: '塔' }] },
    },
    {
      name: 'characters before locations',
      content: '{"locations": [{"n": 1}], "characters": [{"n": 2}], "x": ',
      expected: { characters: [{ n: 2 }] },
    },
    { name: 'a cut-off list without one complete item', content: '{"characters": [{"name": "林', expected: undefined },
    { name: 'prose only', content: '今夜无事。', expected: undefined },
    { name: 'an empty answer', content: '', expected: undefined },
  ])('reads $name', ({ content, expected }) => {
    expect(parseOutputJson(content)).toEqual(expected)
  })
})

describe('lookupPath', () => {
  const data = {
    characters: [{ name: '林舟', tags: ['剑'] }, { name: '阿青' }, { role: '路人' }],
    plot: { stages: [{ title: '起' }, { title: '承' }] },
  }
  it.each([
    { path: 'plot.stages[0].title', expected: '起' },
    { path: '$.plot.stages[-1].title', expected: '承' },
    { path: '$plot.stages', expected: data.plot.stages },
    { path: 'characters[].name', expected: ['林舟', '阿青'] },
    { path: 'characters[*].name', expected: ['林舟', '阿青'] },
    { path: 'characters.*.name', expected: ['林舟', '阿青'] },
    { path: 'characters.name', expected: ['林舟', '阿青'] },
    { path: 'characters[0].tags[0]', expected: '剑' },
    { path: 'characters[5]', expected: undefined },
    { path: 'characters.age', expected: undefined },
    { path: 'plot.missing', expected: undefined },
  ])('finds $path', ({ path, expected }) => {
    expect(lookupPath(data, path)).toEqual(expected)
  })
})

describe('previewBinding', () => {
  const data = { content: '正文', 'plot.stage_plan': '五段', 'plot.core_conflict': '复仇', notes: { source: 'ai' } }
  it.each([
    {
      name: 'the source path first',
      binding: { source_path: 'notes.source', alias: 'content' },
      expected: { kind: 'value', value: 'ai' },
    },
    {
      name: 'the alias when the path misses',
      binding: { source_path: 'nope', alias: 'content' },
      expected: { kind: 'value', value: '正文' },
    },
    {
      name: 'the variable key last',
      binding: { alias: 'x', variable_key: 'notes' },
      expected: { kind: 'value', value: { source: 'ai' } },
    },
    {
      name: 'flat dotted keys assembled',
      binding: { alias: 'plot' },
      expected: { kind: 'value', value: { stage_plan: '五段', core_conflict: '复仇' } },
    },
    {
      name: 'a continuation binding',
      binding: { alias: 'content', preview_source: 'continuation' },
      expected: { kind: 'continuation' },
    },
    { name: 'a miss', binding: { alias: 'quality_flags' }, expected: { kind: 'missing' } },
  ])('takes $name', ({ binding, expected }) => {
    expect(previewBinding(data, binding)).toEqual(expected)
  })

  it('has nothing to show when the answer could not be read', () => {
    expect(previewBinding(undefined, { alias: 'content' })).toEqual({ kind: 'missing' })
  })
})
