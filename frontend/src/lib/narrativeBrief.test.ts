import { describe, expect, it } from 'vitest'
import {
  activeStorylines,
  castNow,
  chaptersLeft,
  isMainStoryline,
  mapPhase,
  milestoneProgress,
  phaseLongLabel,
  phaseStyle,
  phaseTrack,
  progressLine,
  promiseUrgency,
  shownPromises,
  storylineMark,
} from './narrativeBrief'

describe('phase tables', () => {
  it.each([
    [' Opening ', 'opening', '开局期', 'info', '铺陈悬念，埋设伏笔，建立世界观'],
    ['development', 'development', '发展期', 'primary', '激化矛盾，引入支线，角色成长'],
    ['climax', 'convergence', '高潮阶段', 'warning', '禁止开新坑，强制填坑，收敛线索'],
    ['resolution', 'finale', '收束阶段', 'gold', '终极对决，切断日常，揭晓谜底'],
    ['setup', 'opening', '设定阶段', 'info', '铺陈悬念，埋设伏笔，建立世界观'],
    ['odd', 'odd', 'odd', 'primary', ''],
  ])('%s maps to %s', (phase, mapped, label, style, hint) => {
    expect(mapPhase(phase)).toBe(mapped)
    expect(phaseLongLabel(phase)).toBe(label)
    expect(phaseStyle(phase)).toEqual({ style, hint })
  })

  it('marks the track before the current phase as done', () => {
    expect(phaseTrack('climax').map((dot) => dot.state)).toEqual(['done', 'done', 'active', 'todo'])
    expect(phaseTrack('').map((dot) => dot.state)).toEqual(['todo', 'todo', 'todo', 'todo'])
    expect(phaseTrack('opening').map((dot) => dot.label)).toEqual(['开局', '发展', '收敛', '终局'])
  })
})

describe('storylines', () => {
  it.each([
    [{ role: 'main' }, '主', 'success'],
    [{ storyline_type: 'main_plot' }, '主', 'success'],
    [{}, '支', 'warning'],
    [{ role: 'dark_line' }, '暗', 'default'],
    [{ role: 'echo' }, 'echo', 'default'],
  ])('%o is marked %s', (line, mark, tag) => {
    expect(storylineMark(line)).toMatchObject({ mark, tag })
  })

  it('keeps the lines running at the chapter, five at most', () => {
    const lines = [
      { id: 'a', estimated_chapter_start: 1, estimated_chapter_end: 5 },
      { id: 'b', estimated_chapter_start: 3, estimated_chapter_end: 0 },
      { id: 'c', estimated_chapter_start: 1, estimated_chapter_end: 20, status: 'completed' },
      { id: 'd', estimated_chapter_start: 8 },
      { id: 'e' },
    ]
    expect(activeStorylines(lines, 4).map((line) => line.id)).toEqual(['a', 'b', 'e'])
    expect(activeStorylines(lines, 6).map((line) => line.id)).toEqual(['b', 'e'])
    expect(activeStorylines(lines, 0).map((line) => line.id)).toEqual(['a', 'b', 'c', 'd', 'e'])
    expect(isMainStoryline({ storyline_type: 'mainplot' })).toBe(true)
    expect(isMainStoryline({ role: 'sub' })).toBe(false)
  })

  it.each([
    [[], undefined, 0, ''],
    [[1, 2, 3, 4], 1, 25, '1/4'],
    [[1, 2], 5, 100, '5/2'],
  ])('milestones %o at %s', (milestones, index, width, text) => {
    expect(milestoneProgress({ milestones, current_milestone_index: index })).toEqual({ width, text })
  })
})

describe('promises', () => {
  it.each([
    [{ suggested_resolve_chapter: 12 }, 10, 'danger'],
    [{ suggested_resolve_chapter: 20 }, 10, 'warning'],
    [{ suggested_resolve_chapter: 30 }, 10, 'muted'],
    [{ importance: 'critical' }, 10, 'danger'],
    [{ importance: 'high', suggested_resolve_chapter: 12 }, 0, 'warning'],
    [{ importance: 'low' }, 10, 'muted'],
  ])('%o at chapter %i is %s', (entry, chapter, urgency) => {
    expect(promiseUrgency(entry, chapter)).toBe(urgency)
  })

  it('sorts by suggested chapter with the undated last and counts the rest', () => {
    const entries = [
      { question: 'x' },
      ...[9, 3, 7, 5, 1, 2].map((n) => ({ question: String(n), suggested_resolve_chapter: n })),
    ]
    const { shown, rest } = shownPromises(entries)
    expect(shown.map((entry) => entry.question)).toEqual(['1', '2', '3', '5', '7'])
    expect(rest).toBe(2)
    expect(chaptersLeft({ suggested_resolve_chapter: 8 }, 10)).toBe(0)
  })
})

describe('cast and progress', () => {
  it('orders by tier, keeps list order among equals and shows only unusual states', () => {
    const cast = castNow(
      [
        { name: '丙' },
        { name: '甲', role: 'protagonist' },
        { name: '乙', role: 'supporting' },
        { name: '丁', role: 'main' },
      ],
      [
        { name: '甲', mental_state: ' 焦虑 ' },
        { name: '乙', mental_state: 'normal' },
      ],
    )
    expect(cast.map((entry) => [entry.name, entry.badge, entry.state])).toEqual([
      ['甲', '主', '焦虑'],
      ['丁', '主', ''],
      ['乙', '配', ''],
      ['丙', '群', ''],
    ])
  })

  it.each([
    [3, 12, 25, ' 第 3 / 12 章  ·  进度 25% '],
    [0, 12, 25, ' 进度 25% '],
    [3, 0, 0, ''],
  ])('chapter %i of %i at %i%%', (chapter, last, percent, line) => {
    expect(progressLine(chapter, last, percent)).toBe(line)
  })
})
