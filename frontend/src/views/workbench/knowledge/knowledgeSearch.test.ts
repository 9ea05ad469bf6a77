import { describe, expect, it } from 'vitest'
import { NO_HITS, SEARCH_HINT, searchFootnote } from './knowledgeSearch'

describe('knowledge search footnote', () => {
  it.each([
    { name: 'before any search', state: { hits: 0, searching: false, answeredQuery: '' }, text: SEARCH_HINT },
    { name: 'a search without hits', state: { hits: 0, searching: false, answeredQuery: '林舟' }, text: NO_HITS },
    { name: 'while searching', state: { hits: 0, searching: true, answeredQuery: '林舟' }, text: null },
    { name: 'one hit', state: { hits: 1, searching: false, answeredQuery: '林舟' }, text: null },
    {
      name: 'several hits',
      state: { hits: 3, searching: false, answeredQuery: '林舟' },
      text: '共 3 条结果 · 点击切换展开',
    },
  ])('$name', ({ state, text }) => {
    expect(searchFootnote(state)).toBe(text)
  })

  it('says 无结果 in those words', () => {
    expect(NO_HITS).toBe('无结果')
  })
})
