import { describe, expect, it } from 'vitest'
import type { CastCoverage, CastGraph } from '../../api/castApi'
import {
  castGraphToVis,
  chapterFilterFromQuery,
  filterCoverageCharacters,
  focusedCharacter,
  searchHighlights,
} from './castGraph'

const event = (id: string) => ({ id, summary: '', chapter_id: 1, importance: 'normal' })
const graph: CastGraph = {
  version: 2,
  characters: [
    {
      id: 'char_1',
      name: '林舟',
      aliases: ['小舟', '舟儿'],
      role: '主角',
      traits: '冷静',
      note: '',
      story_events: [event('e1')],
    },
    { id: 'char_2', name: '沈月', aliases: [], role: '', traits: '', note: '', story_events: [] },
    { id: 'char_3', name: '阿七', aliases: [], role: '', traits: '', note: '', story_events: [] },
  ],
  relationships: [
    {
      id: 'rel_1',
      source_id: 'char_1',
      target_id: 'char_2',
      label: '师徒',
      note: '拜师',
      directed: true,
      story_events: [event('a'), event('b')],
    },
    {
      id: 'rel_2',
      source_id: 'char_2',
      target_id: 'char_3',
      label: '',
      note: '',
      directed: false,
      story_events: [event('c')],
    },
  ],
}

describe('cast graph drawing', () => {
  it('labels characters and relationships with their story events', () => {
    const { nodes, edges } = castGraphToVis(graph, new Set())
    expect(nodes[0]).toMatchObject({
      id: 'char_1',
      label: '林舟\n主角\n·1事件',
      title: '林舟\n小舟, 舟儿\n冷静\n—\n人物线事件 1 条',
      font: { size: 14 },
    })
    expect(nodes[1]).toMatchObject({
      label: '沈月',
      title: '沈月',
      color: { background: '#c7d2fe', border: '#6366f1' },
    })
    expect(edges[0]).toMatchObject({
      from: 'char_1',
      to: 'char_2',
      arrows: 'to',
      label: '师徒 ·2',
      title: '师徒\n拜师\n—\n共同经历 2 条',
    })
    expect(edges[1]).toMatchObject({ arrows: undefined, title: '关系\n—\n共同经历 1 条' })
  })

  it('dims characters outside the highlights, and clearing them restores every colour', () => {
    const highlights = searchHighlights({ characters: [], relationships: [graph.relationships[0]!] })
    expect([...highlights]).toEqual(['char_1', 'char_2'])
    expect(
      castGraphToVis(graph, highlights).nodes.map((node) => (node.color as { background: string }).background),
    ).toEqual(['#c7d2fe', '#c7d2fe', '#e2e8f0'])
    expect(
      castGraphToVis(graph, new Set()).nodes.every(
        (node) => (node.color as { background: string }).background === '#c7d2fe',
      ),
    ).toBe(true)
  })
})

describe('chapter filter and focus', () => {
  const coverage: CastCoverage = {
    chapter_files_scanned: 2,
    characters: [
      { id: 'char_1', name: '林舟', mentioned: true, chapter_ids: [0, 3] },
      { id: 'char_2', name: '沈月', mentioned: true, chapter_ids: [3] },
    ],
    bible_not_in_cast: [],
    quoted_not_in_cast: [],
  }

  it.each([
    { query: '0', names: ['林舟'] },
    { query: '3', names: ['林舟', '沈月'] },
    { query: 'abc', names: ['林舟', '沈月'] },
    { query: '-1', names: ['林舟', '沈月'] },
    { query: undefined, names: ['林舟', '沈月'] },
  ])('chapter query $query shows $names', ({ query, names }) => {
    expect(filterCoverageCharacters(coverage, chapterFilterFromQuery(query)).map((item) => item.name)).toEqual(names)
  })

  it('finds the focused character by id or name', () => {
    expect(focusedCharacter(graph, 'char_2')?.name).toBe('沈月')
    expect(focusedCharacter(graph, '阿七')?.id).toBe('char_3')
    expect(focusedCharacter(graph, ['char_1'])).toBeUndefined()
  })
})
