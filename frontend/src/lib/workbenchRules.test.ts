import { describe, expect, it } from 'vitest'
import { chapterNumberOfNode, fallbackChapterNodes, nodeLabel, treeNodesOf } from '../views/workbench/structureTree'
import { formatPercent, formatRelativeDay } from './format'
import {
  CHAPTER_COLUMN_MIN_PX,
  chapterColumnRatios,
  chapterFromQuery,
  chapterLabel,
  chapterUnit,
  exportFileName,
  manuscriptTag,
  panelGroupOf,
  resolvePanelKey,
  statsErrorText,
  tabBadgeText,
} from './workbenchRules'

describe('workbench rules', () => {
  const layout = { sidebarDefault: 0.165, sidebarMin: 0.12, sidebarMax: 0.28 }
  it.each([
    // A sixth of 1280 px is 211 px, too narrow for a chapter's label and tags: the column opens at 264 px.
    [1280, 264, CHAPTER_COLUMN_MIN_PX],
    [1440, 264, CHAPTER_COLUMN_MIN_PX],
    [1920, 1920 * 0.165, 1920 * 0.12],
    [800, 800 * 0.28, CHAPTER_COLUMN_MIN_PX],
  ])('opens the chapter column of a %i px window at %f px, never below %f px', (width, opened, narrowest) => {
    const ratios = chapterColumnRatios(width, layout)
    expect(ratios.defaultSize * width).toBeCloseTo(opened, 6)
    expect(ratios.min * width).toBeCloseTo(narrowest, 6)
    expect(ratios.max).toBe(0.28)
    expect(ratios.min).toBeLessThanOrEqual(ratios.defaultSize)
  })

  it.each([
    // One save of a few lines is a draft; only the author's acceptance makes a chapter "已收稿".
    [{ word_count: 12, status: 'draft' }, '草稿', 'info'],
    [{ word_count: 12, status: 'reviewing' }, '草稿', 'info'],
    [{ word_count: 3000, status: 'completed' }, '已收稿', 'success'],
    [{ word_count: 0, status: 'draft' }, '未收稿', 'default'],
    // Emptied after it was accepted: nothing on the page is accepted text.
    [{ word_count: 0, status: 'completed' }, '未收稿', 'default'],
    [{ word_count: 0 }, '未收稿', 'default'],
    [undefined, '未收稿', 'default'],
  ])('tags the chapter %j as %s', (chapter, label, type) => {
    expect(manuscriptTag(chapter)).toEqual({ label, type })
  })

  it.each([
    ['渡口灯', 'epub', '渡口灯.epub'],
    ['渡口灯', 'markdown', '渡口灯.md'],
    ['刀/痕: 第一部?', 'pdf', '刀_痕__第一部.pdf'],
    ['  ..夜渡..  ', 'docx', '夜渡.docx'],
    ['', 'epub', 'novel.epub'],
    [undefined, 'markdown', 'novel.md'],
    ['灯'.repeat(100), 'epub', `${'灯'.repeat(80)}.epub`],
  ])('exports %j as %s into %j', (title, format, name) => {
    expect(exportFileName(title, format)).toBe(name)
  })

  it.each([
    ['5', 5],
    [['7', '2'], 7],
    ['0', undefined],
    ['abc', undefined],
    ['-3', undefined],
    ['2.5', undefined],
    [undefined, undefined],
  ])('chapter query %j → %s', (value, expected) => {
    expect(chapterFromQuery(value)).toBe(expected)
  })

  it.each([
    ['knowledge', 'knowledge', 'reference'],
    ['voice-drift', 'sandbox', 'reference'],
    ['timeline', 'story-evolution', 'writing'],
    ['macro-refactor', 'bible', 'reference'],
    ['unknown', 'narrative-brief', 'writing'],
    ['', 'narrative-brief', 'writing'],
  ])('right-panel key %j → %s', (key, resolved, group) => {
    expect(resolvePanelKey(key)).toBe(resolved)
    expect(panelGroupOf(key)).toBe(group)
  })

  it('labels chapters as the structure tree does unless the author chose phases', () => {
    expect(chapterLabel(3, {})).toBe('第3章')
    expect(chapterLabel(2001, null)).toBe('第2001章')
    expect(chapterLabel(3, { phase_display_mode: true })).toBe('第3阶段')
    expect(chapterLabel(3, { phase_display_mode: false })).toBe('第3章')
    expect(chapterUnit({ phase_display_mode: false })).toBe('章')
    expect(chapterUnit(null)).toBe('章')
    expect(chapterUnit({ phase_display_mode: true })).toBe('阶段')
  })

  it('shows percentages and relative days the way the statistics bar does', () => {
    expect(formatPercent(0.5)).toBe('50.0%')
    const now = Date.UTC(2026, 5, 10, 12)
    expect(formatRelativeDay(undefined, now)).toBe('—')
    expect(formatRelativeDay(new Date(now - 3_600_000).toISOString(), now)).toBe('今天')
    expect(formatRelativeDay(new Date(now - 86_400_000).toISOString(), now)).toBe('昨天')
    expect(formatRelativeDay(new Date(now - 6 * 86_400_000).toISOString(), now)).toBe('6天前')
    expect(formatRelativeDay(new Date(now - 8 * 86_400_000).toISOString(), now)).toBe('6月2日')
  })

  it('explains a failed statistics load from the envelope', () => {
    const failure = (detail: unknown) => Object.assign(new Error('Request failed'), { response: { data: { detail } } })
    expect(statsErrorText(failure('Novel not found: x'))).toBe('Novel not found: x')
    expect(statsErrorText(failure([{ msg: 'a' }, { loc: ['b'] }]))).toBe('a; {"loc":["b"]}')
    expect(statsErrorText(new Error('Network Error'))).toBe('Network Error')
  })
})

describe('structure tree', () => {
  it('falls back to the chapters in number order while the book has no structure', () => {
    expect(treeNodesOf({ tree: { nodes: [] } })).toEqual([])
    expect(treeNodesOf({ tree: [{ id: 'p' }] })).toEqual([{ id: 'p' }])
    const nodes = fallbackChapterNodes([
      { id: 2, number: 2, title: '', word_count: 0, status: 'draft' },
      { id: 1, number: 1, title: '开端', word_count: 10, status: 'completed' },
    ])
    expect(nodes.map((node) => [node.id, node.status, nodeLabel(node)])).toEqual([
      ['fallback-chapter-1', 'completed', '第1章 开端'],
      ['fallback-chapter-2', 'draft', '第2章'],
    ])
  })

  it.each([
    ['第3章', '第3章'],
    ['第3章 夜渡', '第3章 夜渡'],
    ['夜渡', '第3章 夜渡'],
    ['第30章', '第3章 第30章'],
  ])('a chapter titled %j reads %j', (title, label) => {
    expect(nodeLabel({ id: 'c', node_type: 'chapter', number: 3, title })).toBe(label)
  })

  it('finds a chapter number in the node or its id', () => {
    expect(chapterNumberOfNode({ id: 'x', node_type: 'chapter', number: 4, title: '' })).toBe(4)
    expect(chapterNumberOfNode({ id: 'act-1-chapter-12', node_type: 'chapter', number: 0, title: '' })).toBe(12)
    expect(chapterNumberOfNode({ id: 'n-7', node_type: 'chapter', number: Number.NaN, title: '' })).toBe(7)
    expect(chapterNumberOfNode({ id: 'act-1', node_type: 'act', number: 1, title: '' })).toBeUndefined()
  })
})

describe('tab badge text', () => {
  it.each([
    [0, ''],
    [null, ''],
    [5, '5'],
    [98, '98'],
    [99, '99+'],
  ])('%s reads "%s"', (count, text) => {
    expect(tabBadgeText(count)).toBe(text)
  })
})
