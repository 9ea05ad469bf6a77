import { describe, expect, it } from 'vitest'
import type { KnowledgeFact } from '../../api/knowledgeApi'
import { buildCompactGraph, buildFullGraph } from './relationGraphs'

let serial = 0
const fact = (
  subject: string,
  predicate: string,
  object: string,
  extra: Partial<KnowledgeFact> = {},
): KnowledgeFact => ({
  id: `f${(serial += 1)}`,
  subject,
  predicate,
  object,
  entity_type: 'character',
  ...extra,
})

describe('full-page graphs', () => {
  it('keeps the colour a name had when it first appeared, as an object', () => {
    const { nodes, edges } = buildFullGraph(
      [
        fact('甲', '师从', '乙', { importance: 'primary', attributes: { object_importance: 'minor' } }),
        fact('乙', '敌对', '丙', { importance: 'secondary', description: '宿怨' }),
        fact('林间', '位于', '北境', { entity_type: 'location' }),
      ],
      'character',
    )
    expect(nodes.map((node) => [node.id, node.label, node.font?.size])).toEqual([
      ['ent_0', '甲', 14],
      ['ent_1', '乙', 13],
      ['ent_2', '丙', 13],
    ])
    expect(nodes.map((node) => node.color)).toEqual([
      { background: '#fecaca', border: '#ef4444' },
      { background: '#bfdbfe', border: '#3b82f6' },
      { background: '#e0e7ff', border: '#6366f1' },
    ])
    expect(nodes[0]).toMatchObject({ shape: 'box', borderWidth: 2, title: '甲\n重要程度：主角' })
    expect(edges.map((edge) => [edge.from, edge.to, edge.label, edge.title])).toEqual([
      ['ent_0', 'ent_1', '师从', '师从'],
      ['ent_1', 'ent_2', '敌对', '敌对\n宿怨'],
    ])
  })

  it('fills a missing importance from a later fact, shapes locations by type and carries their details', () => {
    const long = '地'.repeat(45)
    const { nodes, edges } = buildFullGraph(
      [
        fact(long, '毗邻', '青石镇', {
          entity_type: 'location',
          location_type: 'realm',
          importance: 'core',
          description: '雾中',
          chapter_id: 4,
          tags: ['险'],
          attributes: { object_location_type: 'city' },
        }),
        fact('青石镇', '属于', '', { entity_type: 'location', importance: 'important', note: '边陲', chapter_id: 0 }),
      ],
      'location',
    )
    expect(nodes.map((node) => node.id)).toEqual(['loc_0', 'loc_1', 'loc_2'])
    expect(nodes[0]).toMatchObject({
      label: '地'.repeat(40) + '…',
      shape: 'triangle',
      color: { background: '#a7f3d0', border: '#10b981' },
    })
    expect(nodes[0]?.title).toBe(`${long}\n重要程度：核心地点\n类型：领域\n雾中`)
    expect(nodes[0]?.details).toMatchObject({
      name: long,
      location_type: 'realm',
      importance: 'core',
      description: '雾中',
      tags: ['险'],
    })
    expect(nodes[1]).toMatchObject({
      shape: 'dot',
      color: { background: '#d1fae5', border: '#6ee7b7' },
      title: '青石镇\n重要程度：重要地点\n类型：城市',
    })
    expect(nodes[1]?.details).toBeUndefined()
    expect(nodes[2]?.label).toBe('（空）')
    expect(edges.map((edge) => edge.title)).toEqual(['毗邻\n雾中\n第4章', '属于\n边陲'])
  })
})

describe('compact graphs', () => {
  it('keys nodes by name, notes the subject and fills an object from later attributes', () => {
    const { nodes, edges } = buildCompactGraph(
      [
        fact('林舟', '师从', '沈月', { importance: 'primary', note: '拜师', description: ' 少年 ' }),
        fact('阿七', '仰慕', '沈月', { attributes: { object_importance: 'secondary' } }),
      ],
      'character',
    )
    expect(nodes.map((node) => [node.id, node.label, node.title])).toEqual([
      ['林舟', '林舟\n[主角]', '林舟\n重要程度：主角\n拜师\n少年'],
      ['沈月', '沈月\n[重要配角]', '沈月\n重要程度：重要配角'],
      ['阿七', '阿七', '阿七'],
    ])
    expect(nodes[2]?.color).toEqual({ background: '#e5e7eb', border: '#6b7280' })
    expect(edges[0]).toMatchObject({
      from: '林舟',
      to: '沈月',
      label: '师从',
      title: '师从\n拜师\n 少年 ',
      arrows: 'to',
    })
  })

  it('labels locations with type and compact importance', () => {
    const { nodes } = buildCompactGraph(
      [fact('王城', '统辖', '北境', { entity_type: 'location', location_type: 'city', importance: 'core' })],
      'location',
    )
    expect(nodes[0]).toMatchObject({
      label: '王城\n[城市]\n(核心)',
      title: '王城\n重要程度：核心地点\n类型：城市',
      shape: 'circle',
      color: { background: '#a7f3d0', border: '#059669' },
    })
    expect(nodes[1]).toMatchObject({
      label: '北境',
      shape: 'circle',
      color: { background: '#f3f4f6', border: '#9ca3af' },
    })
  })
})
