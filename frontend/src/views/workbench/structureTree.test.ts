import { describe, expect, it } from 'vitest'
import {
  chapterNumberOfNode,
  childSpecOf,
  fallbackChapterNodes,
  isEditableNode,
  macroPhaseOfStatus,
  mergePreviewNode,
  newChildBody,
  nodeLabel,
  chapterTitleText,
  headingNumber,
  deleteConfirmText,
  highestChapterNumber,
  lastActOf,
  treeNodesOf,
  type StructureNode,
} from './structureTree'

const shape = (nodes: StructureNode[]): unknown =>
  nodes.map((node) => ({
    id: node.id,
    title: node.title,
    ...(node.children?.length ? { children: shape(node.children) } : {}),
  }))

describe('structure tree', () => {
  it('falls back to the chapter rows, labelled by number, and offers no menu on them', () => {
    const nodes = fallbackChapterNodes([
      { id: 3, number: 3, title: '渡口', word_count: 0, status: 'draft' },
      { id: 1, number: 1, title: '夜雨', word_count: 1200, status: 'completed' },
      { id: 2, number: 2, title: '灯影', word_count: 800, status: 'draft' },
      { id: 0, number: 0, title: '坏行', word_count: 0, status: 'draft' },
    ])
    expect(nodes.map((node) => [node.id, nodeLabel(node), node.status, isEditableNode(node)])).toEqual([
      ['fallback-chapter-1', '第1章 夜雨', 'completed', false],
      ['fallback-chapter-2', '第2章 灯影', 'draft', false],
      ['fallback-chapter-3', '第3章 渡口', 'draft', false],
    ])
    expect(nodes.map(chapterNumberOfNode)).toEqual([1, 2, 3])
    expect(treeNodesOf({ tree: { nodes: [] } })).toEqual([])
    expect(isEditableNode({ id: 'node-1', node_type: 'act', number: 1, title: '幕' })).toBe(true)
  })

  it.each([
    [{ autopilot_status: 'stopped', current_stage: 'macro_planning' }, 'none'],
    [{ autopilot_status: 'running', current_stage: 'MACRO_PLANNING' }, 'planning'],
    [{ autopilot_status: 'running', current_stage: 'writing', writing_substep: 'macro_planning' }, 'planning'],
    [{ autopilot_status: 'running', current_stage: 'paused_for_review' }, 'review'],
    [{ autopilot_status: 'running', current_stage: 'writing', needs_review: true }, 'review'],
    [{ autopilot_status: 'running', current_stage: 'writing' }, 'none'],
  ])('reads the macro phase of %o as %s', (status, phase) => {
    expect(macroPhaseOfStatus(status)).toBe(phase)
  })

  it('adds a volume under a part, an act under a volume and a chapter whose number the server gives', () => {
    expect(['part', 'volume', 'act', 'chapter'].map((type) => childSpecOf(type)?.nodeType)).toEqual([
      'volume',
      'act',
      'chapter',
      undefined,
    ])
    expect(childSpecOf('act')).toEqual({ nodeType: 'chapter', dialogTitle: '添加章节', placeholder: '章节标题' })
    // Fault: the number was the count of saved chapters plus 1, so two chapters added before either was saved
    // were both "第1章" and shared one text.
    const first = newChildBody('chapter', 'node-act', '刀痕')
    const second = newChildBody('chapter', 'node-act', '夜渡')
    expect(first).toEqual({ node_type: 'chapter', parent_id: 'node-act', title: '刀痕' })
    expect('number' in second).toBe(false)
    expect(newChildBody('act', 'node-vol', '幕')).toEqual({
      node_type: 'act',
      parent_id: 'node-vol',
      title: '幕',
      number: 1,
    })
  })

  it.each([
    [1, '第一章 刀痕', '第1章 刀痕'],
    [1, '第1章 刀痕', '第1章 刀痕'],
    [1, '第 1 章：刀痕', '第1章 刀痕'],
    [12, '第十二章、夜渡', '第12章 夜渡'],
    [12, '第１２章 夜渡', '第12章 夜渡'],
    [105, '第一百零五章 渡口', '第105章 渡口'],
    [20, '第二十章', '第20章'],
    [1, '  刀痕 ', '第1章 刀痕'],
    [1, '', '第1章'],
    [1, '第一部分的刀痕', '第1章 第一部分的刀痕'],
    // A heading naming another number is the author's own text, and stays.
    [1, '第十二章 夜渡', '第1章 第十二章 夜渡'],
  ])('labels chapter %i titled %j as %j, without a typed heading of its own number twice', (number, title, label) => {
    expect(nodeLabel({ id: 'node-c', node_type: 'chapter', number, title })).toBe(label)
  })

  it('finds the last act and the highest chapter of a tree, and keeps titles of other nodes as typed', () => {
    const tree: StructureNode[] = [
      {
        id: 'p1',
        node_type: 'part',
        number: 1,
        title: '第一部',
        children: [
          {
            id: 'a1',
            node_type: 'act',
            number: 1,
            title: '幕一',
            children: [{ id: 'c1', node_type: 'chapter', number: 1, title: '' }],
          },
          {
            id: 'a2',
            node_type: 'act',
            number: 1,
            title: '幕二',
            children: [{ id: 'c7', node_type: 'chapter', number: 7, title: '' }],
          },
          { id: 'a3', node_type: 'act', number: 1, title: '空幕', children: [] },
        ],
      },
    ]
    expect(lastActOf(tree)?.id).toBe('a3')
    expect(highestChapterNumber(tree)).toBe(7)
    expect(lastActOf([])).toBeUndefined()
    expect(highestChapterNumber([])).toBe(0)
    expect(chapterTitleText('第三章 第一章', 3)).toBe('第一章')
    expect(headingNumber('十一')).toBe(11)
    expect(headingNumber('一二')).toBeNaN()
    expect(nodeLabel({ id: 'p', node_type: 'part', number: 1, title: '第一章 序' })).toBe('第一章 序')
  })

  it('warns before deleting a chapter that holds text and names its size', () => {
    const chapter: StructureNode = { id: 'c1', node_type: 'chapter', number: 1, title: '第一章 刀痕', word_count: 0 }
    expect(deleteConfirmText(chapter, '  刀锋划过。 ')).toBe(
      '「第1章 刀痕」已有正文（4 字），删除后正文一并删除，此操作不可恢复。确定删除？',
    )
    // Counted as the tree and the statistics count it: punctuation, digits and blanks are no words.
    expect(deleteConfirmText(chapter, '他说：“OK，走！”\n\n2026 年')).toContain('已有正文（5 字）')
    // A chapter without text is named as the tree names it, not by its raw title.
    expect(deleteConfirmText(chapter, '   ')).toBe('删除「第1章 刀痕」？此操作不可恢复。')
    expect(deleteConfirmText({ id: 'c5', node_type: 'chapter', number: 5, title: '第五章 茶棚' }, null)).toBe(
      '删除「第5章 茶棚」？此操作不可恢复。',
    )
    // Text that could not be read: the tree's own figure decides.
    expect(deleteConfirmText({ ...chapter, word_count: 1200 }, undefined)).toContain('已有正文（1200 字）')
    expect(deleteConfirmText({ id: 'a', node_type: 'act', number: 1, title: '幕' }, '正文')).toBe(
      '删除「幕」及其所有子节点？此操作不可恢复。',
    )
  })

  it('builds placeholders up to a preview node that arrives before its parents, then fills them in', () => {
    const parts: StructureNode[] = []
    mergePreviewNode(parts, {
      type: 'act',
      part_index: 0,
      volume_index: 1,
      act_index: 2,
      title: '第三幕',
      description: '对峙',
    })
    expect(shape(parts)).toEqual([
      {
        id: 'macro-prev-part-0',
        title: '…',
        children: [
          { id: 'macro-prev-vol-0-0', title: '…' },
          {
            id: 'macro-prev-vol-0-1',
            title: '…',
            children: [
              { id: 'macro-prev-act-0-1-0', title: '…' },
              { id: 'macro-prev-act-0-1-1', title: '…' },
              { id: 'macro-prev-act-0-1-2', title: '第三幕' },
            ],
          },
        ],
      },
    ])
    mergePreviewNode(parts, { type: 'part', part_index: 0, title: '第一部', description: 7 })
    mergePreviewNode(parts, { type: 'act', part_index: 0, volume_index: 1, act_index: 2, title: '' })
    const [part] = parts as [StructureNode]
    const act = part.children?.[1]?.children?.[2]
    expect(part.title).toBe('第一部')
    expect(part.description).toBe('')
    expect(act?.title).toBe('第三幕')
    expect(act?.metadata).toEqual({ macroPreview: true, level: 3 })
    expect(isEditableNode(part)).toBe(false)
    mergePreviewNode(parts, { type: 'scene', part_index: 4 })
    expect(parts).toHaveLength(1)
  })
})
