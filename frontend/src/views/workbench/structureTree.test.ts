import { describe, expect, it } from 'vitest'
import {
  chapterNumberOfNode,
  childSpecOf,
  fallbackChapterNodes,
  isEditableNode,
  macroPhaseOfStatus,
  mergePreviewNode,
  newChildNumber,
  nodeLabel,
  treeNodesOf,
  type StructureNode,
} from './structureTree'

const shape = (nodes: StructureNode[]): unknown =>
  nodes.map((node) => ({ id: node.id, title: node.title, ...(node.children?.length ? { children: shape(node.children) } : {}) }))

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

  it('adds a volume under a part, an act under a volume and a chapter after the book\'s last chapter', () => {
    expect(['part', 'volume', 'act', 'chapter'].map((type) => childSpecOf(type)?.nodeType)).toEqual(['volume', 'act', 'chapter', undefined])
    expect(childSpecOf('act')).toEqual({ nodeType: 'chapter', dialogTitle: '添加章节', placeholder: '章节标题' })
    expect(newChildNumber('chapter', 12)).toBe(13)
    expect(newChildNumber('chapter', undefined)).toBe(1)
    expect(newChildNumber('act', 12)).toBe(1)
  })

  it('builds placeholders up to a preview node that arrives before its parents, then fills them in', () => {
    const parts: StructureNode[] = []
    mergePreviewNode(parts, { type: 'act', part_index: 0, volume_index: 1, act_index: 2, title: '第三幕', description: '对峙' })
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
