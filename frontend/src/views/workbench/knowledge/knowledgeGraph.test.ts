import { describe, expect, it } from 'vitest'
import type { KnowledgeFact } from '../../../api/knowledgeApi'
import { buildKnowledgeGraph, newFactId, nextChapterBlock, parseFactsJson } from './knowledgeGraph'

const fact = (
  subject: string,
  predicate: string,
  object: string,
  extra: Partial<KnowledgeFact> = {},
): KnowledgeFact => ({
  id: `${subject}-${object}`,
  subject,
  predicate,
  object,
  ...extra,
})

describe('buildKnowledgeGraph', () => {
  it('makes one node per text, coloured by its first appearance', () => {
    const { nodes, edges } = buildKnowledgeGraph([
      fact('林舟', '师从', '沈月'),
      fact('沈月', '守护', '青石镇'),
      fact(' ', '', '林舟'),
    ])
    expect(nodes.map((node) => [node.id, node.label])).toEqual([
      ['ent_0', '林舟'],
      ['ent_1', '沈月'],
      ['ent_2', '青石镇'],
      ['ent_3', '（空）'],
    ])
    expect(nodes[1]?.color).toEqual({ background: '#fce7f3', border: '#be185d' })
    expect(nodes[3]?.color).toEqual({ background: '#e0e7ff', border: '#4f46e5' })
    expect(edges.map((edge) => [edge.from, edge.to, edge.label])).toEqual([
      ['ent_0', 'ent_1', '师从'],
      ['ent_1', 'ent_2', '守护'],
      ['ent_3', 'ent_0', '—'],
    ])
  })

  it('cuts long texts and writes the edge tooltip', () => {
    const long = '长'.repeat(43)
    const { nodes, edges } = buildKnowledgeGraph(
      [fact(long, '谓'.repeat(29), 'b', { note: '备注', chapter_id: 3 })],
      'dark',
    )
    expect(nodes[0]?.label).toBe('长'.repeat(40) + '…')
    expect(nodes[0]?.title).toBe(long)
    expect(edges[0]?.label).toBe('谓'.repeat(26) + '…')
    expect(edges[0]?.title).toBe(`${'谓'.repeat(29)}\n备注\n第3章`)
    expect(edges[0]?.color).toBe('#94a3b8')
    expect(buildKnowledgeGraph([fact('a', '谓'.repeat(28), 'b', { chapter_id: 0 })]).edges[0]).toMatchObject({
      label: '谓'.repeat(28),
      title: '谓'.repeat(28),
    })
  })
})

describe('parseFactsJson', () => {
  it.each([
    { text: '{}', expected: 'JSON 必须是数组格式' },
    { text: '"facts"', expected: 'JSON 必须是数组格式' },
  ])('refuses $text', ({ text, expected }) => {
    expect(parseFactsJson(text)).toEqual({ error: expected })
  })

  it('refuses text that does not parse and accepts an array', () => {
    const refused = parseFactsJson('[{')
    expect('error' in refused && refused.error.startsWith('JSON 格式错误: ')).toBe(true)
    expect(parseFactsJson('[{"id":"f1"}]')).toEqual({ facts: [{ id: 'f1' }] })
  })
})

describe('new rows and blocks', () => {
  it('numbers a new block above the highest entry', () => {
    expect(nextChapterBlock([2, 5])).toBe(6)
    expect(nextChapterBlock([])).toBe(1)
  })

  it('names a new fact by time and five base-36 characters', () => {
    expect(newFactId(1700000000000, () => 0.999)).toBe('fact_1700000000000_zzzzz')
  })
})
