import { describe, expect, it } from 'vitest'
import {
  cutText,
  layoutWorldline,
  mergeShortLabel,
  nodeColor,
  triggerTag,
  WORLDLINE_LAYOUT as L,
  type ConfluencePointLike,
  type WorldlineGraph,
  type WorldlineNode,
} from './worldlineLayout'

function node(id: string, branch: string, chapter: number | null, extra: Partial<WorldlineNode> = {}): WorldlineNode {
  return {
    id,
    name: id,
    trigger_type: 'CHAPTER',
    branch_name: branch,
    created_at: `2026-01-01T00:00:0${id.length}`,
    anchor_chapter: chapter,
    ...extra,
  }
}

describe('worldline labels', () => {
  it.each([
    ['CHAPTER', '章节', 'info'],
    ['PRE_RESET', '重置前', 'error'],
    ['MERGE', '汇流', 'success'],
    ['CUSTOM', 'CUSTOM', 'default'],
  ])('trigger %s', (trigger, label, type) => {
    expect(triggerTag(trigger)).toEqual({ label, type })
  })

  it.each([
    ['intersect', '交叉'],
    ['absorb', '并入'],
    ['reveal', '显影'],
    ['fold', 'fold'],
  ])('merge type %s', (type, label) => expect(mergeShortLabel(type)).toBe(label))

  it.each([
    ['一二三四五六七八九十一二三四五六七八九十', 14, '一二三四五六七八九十一二三…'],
    ['正好十四个字正好十四个字正好', 14, '正好十四个字正好十四个字正好'],
    ['', 14, ''],
  ])('cut %s to %i', (text, max, expected) => expect(cutText(text, max)).toBe(expected))

  it.each([
    ['STASH', 2, '#8c8c8c'],
    ['PRE_RESET', 0, '#f5222d'],
    ['MANUAL', 1, '#52c41a'],
    ['CHAPTER', 6, '#1890ff'],
  ])('node colour of %s in column %i', (trigger, column, colour) => expect(nodeColor(trigger, column)).toBe(colour))
})

describe('worldline layout', () => {
  it('puts nodes in branch columns and chapter rows', () => {
    const graph: WorldlineGraph = {
      nodes: [node('a', 'main', 3), node('bb', 'alt', 1), node('ccc', 'main', 2)],
      edges: [
        { from: 'ccc', to: 'a' },
        { from: 'bb', to: 'a', kind: 'merge' },
        { from: 'gone', to: 'a' },
      ],
      branches: [
        { id: 'b1', name: 'main' },
        { id: 'b2', name: 'alt' },
      ],
    }
    const laid = layoutWorldline(graph)
    expect(laid.nodes.map((n) => [n.node.id, n.column, n.y])).toEqual([
      ['bb', 1, L.top],
      ['ccc', 0, L.top + L.rowPitch],
      ['a', 0, L.top + 2 * L.rowPitch],
    ])
    expect(laid.columns.map((c) => c.label)).toEqual(['主线', 'alt'])
    expect(laid.width).toBe(66 + 170 * 2 + 18)
    expect(laid.height).toBe(42 + 88 * 3 + 28)
    // An edge to a node that is not drawn is skipped; merge edges are marked.
    expect(laid.edges.map((e) => [e.from, e.merge])).toEqual([
      ['ccc', false],
      ['bb', true],
    ])
    expect(laid.edges[0]).toMatchObject({ x1: 66 + 77, y1: 42 + 88 + 68, x2: 66 + 77, y2: 42 + 176 })
  })

  it('draws one time marker per chapter and one per unanchored node', () => {
    const graph: WorldlineGraph = {
      nodes: [
        node('a', 'main', 2, { world_slice: { time_anchor: '十年之后的黄昏时分渡口' } }),
        node('bb', 'main', 2),
        node('x', 'main', null),
        node('yy', 'main', null),
      ],
      edges: [],
      branches: [],
    }
    const laid = layoutWorldline(graph)
    expect(laid.markers.map((m) => m.label)).toEqual(['未锚定', '未锚定', '第2章 · 十年之后的黄昏…'])
    expect(laid.markers[0]).toMatchObject({ x1: 56, x2: laid.width - 12, y: 42 + 34 })
  })

  it('writes the card texts', () => {
    const graph: WorldlineGraph = {
      nodes: [
        node('a', 'main', 4, {
          name: '二十个字的存档名称二十个字的存档名称啊',
          world_slice: {
            time_anchor: '黄昏',
            location: '渡口',
            characters: [{ id: 'c' }],
            items: [],
            conflicts_count: 2,
          },
          rollback_slice: { to_chapter: 4 },
        }),
        node('b', 'side', null, { trigger_type: 'STASH' }),
      ],
      edges: [],
      branches: [],
    }
    // An unanchored node counts as chapter 0 and comes first.
    const [second, first] = layoutWorldline(graph).nodes
    expect(second).toMatchObject({
      chapterText: '未锚定',
      sliceText: '时间切片未标定',
      countsText: '人物 0 · 道具 0',
      rollbackText: '',
      color: '#8c8c8c',
      column: 1,
    })
    expect(first).toMatchObject({
      chapterText: '第 4 章',
      triggerText: '章节',
      nameText: '二十个字的存档名称二十个字…',
      sliceText: '黄昏 / 渡口',
      countsText: '人物 1 · 道具 0 · 风险 2',
      rollbackText: '回滚→第4章',
    })
  })

  it('places confluence points by their bound branches, the main column when none is bound', () => {
    const graph: WorldlineGraph = {
      nodes: [node('a', 'main', 1), node('b', 'alt', 10)],
      edges: [],
      branches: [
        { id: 'm', name: 'main' },
        { id: 'x', name: 'alt', storyline_id: 'sub' },
      ],
    }
    const points: ConfluencePointLike[] = [
      {
        id: 'p1',
        source_storyline_id: 'sub',
        target_storyline_id: 'main-line',
        target_chapter: 10,
        merge_type: 'absorb',
      },
      {
        id: 'p2',
        source_storyline_id: 'free',
        target_storyline_id: 'other',
        target_chapter: 1,
        merge_type: 'reveal',
        resolved: true,
      },
    ]
    const [bound, unbound] = layoutWorldline(graph, points).confluence
    // g = 10: chapter 10 lies at the bottom of max(88, 88·2 − 88) = 88.
    expect(bound).toMatchObject({ cx: 66 + 77, cy: 42 + 88, label: 'Ch.10 并入', resolved: false })
    expect(bound?.path).toBe(
      `M ${66 + 170 + 77} ${42 + 88 - 18} C ${66 + 170 + 77 + 0.55 * -170} ${42 + 88 - 18} ${66 + 170 + 77 + 0.55 * -170} ${42 + 88} ${66 + 77} ${42 + 88}`,
    )
    expect(unbound).toMatchObject({ cx: 66 + 77, cy: 42 + 10, label: 'Ch.1 显影', resolved: true })
  })

  it('draws nothing without nodes', () => {
    const laid = layoutWorldline({ nodes: [], edges: [], branches: [] }, [
      { id: 'p', source_storyline_id: 'a', target_storyline_id: 'b', target_chapter: 3, merge_type: 'absorb' },
    ])
    expect(laid.nodes).toEqual([])
    expect(laid.confluence).toEqual([])
  })
})
