import { describe, expect, it } from 'vitest'
import {
  confluenceBadge,
  inRange,
  isMainStoryline,
  phaseTrack,
  pointerTags,
  relativeTime,
  roleTag,
  snapshotKindTag,
  statusTag,
  storylineName,
  storylineTypeLabel,
  themeOptions,
} from './storyTimeline'

describe('storyline labels', () => {
  it.each([
    ['main_plot', '主线', '#6366f1'],
    ['mainplot', '主线', '#6366f1'],
    ['sub_plot', '通用', '#94a3b8'],
    ['dark_line', '悬疑线', '#8b5cf6'],
    ['family', '家庭线', '#f97316'],
    ['', '通用', '#94a3b8'],
  ])('type %s', (type, label, color) => expect(storylineTypeLabel(type)).toMatchObject({ label, color }))

  it.each([
    ['main', '主线', 'success'],
    ['sub_plot', '支线', 'warning'],
    ['dark_line', '暗线', 'default'],
    ['guest', 'guest', 'default'],
    ['', '未知', 'default'],
  ])('role %s', (role, label, tag) => expect(roleTag(role)).toEqual({ label, tag }))

  it('status tags and main lines', () => {
    expect(statusTag('completed')).toEqual({ label: '已完成', tag: 'info' })
    expect(isMainStoryline({ id: 'a', role: 'sub', storyline_type: 'main' })).toBe(true)
    expect(isMainStoryline({ id: 'a', role: 'sub', storyline_type: 'romance' })).toBe(false)
    expect(storylineName({ id: 'abcdefghijk', name: ' ' })).toBe('故事线 abcdefgh')
    expect(themeOptions()[0]).toEqual({ value: 'general', label: '通用' })
    expect(themeOptions().map((o) => o.label)).not.toContain('')
  })
})

describe('phase track', () => {
  it.each([
    ['climax', ['past', 'past', 'active', 'future']],
    ['setup', ['active', 'future', 'future', 'future']],
    ['crisis', ['past', 'active', 'future', 'future']],
    ['finale', ['past', 'past', 'past', 'active']],
    ['unknown', ['future', 'future', 'future', 'future']],
  ])('%s', (phase, states) => expect(phaseTrack(phase).map((p) => p.state)).toEqual(states))
})

describe('confluence badge', () => {
  const points = [
    {
      id: 'a',
      source_storyline_id: 'c',
      target_storyline_id: 'm',
      target_chapter: 30,
      merge_type: 'absorb',
      context_summary: '远',
    },
    {
      id: 'b',
      source_storyline_id: 'c',
      target_storyline_id: 'm',
      target_chapter: 12,
      merge_type: 'reveal',
      context_summary: '近',
    },
    {
      id: 'd',
      source_storyline_id: 'c',
      target_storyline_id: 'm',
      target_chapter: 5,
      merge_type: 'absorb',
      resolved: true,
    },
  ]
  it('shows the lowest unresolved chapter', () => {
    expect(confluenceBadge('c', points)).toEqual({ text: '◎ 第12章', tooltip: '揭露点：近' })
    expect(confluenceBadge('other', points)).toBeNull()
  })
})

describe('relative time', () => {
  const now = new Date('2026-03-10T12:00:00Z')
  it.each([
    ['2026-03-10T11:59:30Z', '刚刚'],
    ['2026-03-10T11:15:00Z', '45分钟前'],
    ['2026-03-10T02:00:00Z', '10小时前'],
    ['2026-03-07T12:00:00Z', '3天前'],
  ])('%s', (iso, expected) => expect(relativeTime(iso, now)).toBe(expected))
  it('an old time shows its date and a future one in full', () => {
    expect(relativeTime('2026-01-01T00:00:00Z', now)).toBe(new Date('2026-01-01T00:00:00Z').toLocaleDateString('zh-CN'))
    expect(relativeTime('2026-03-11T00:00:00Z', now)).toBe(new Date('2026-03-11T00:00:00Z').toLocaleString('zh-CN'))
  })
})

describe('snapshot details', () => {
  it('13 pointers show 10 tags and 3 more', () => {
    const pointers = Array.from({ length: 13 }, (_, i) => `chapter-id-${i}`)
    const shown = pointerTags(pointers)
    expect(shown.tags).toHaveLength(10)
    expect(shown.tags[0]).toBe('chapter-')
    expect(shown.more).toBe(3)
    expect(pointerTags(undefined)).toEqual({ tags: [], more: 0 })
  })
  it.each([
    ['MANUAL', '🟣 手动快照', 'warning'],
    ['AUTO', '🔵 自动快照', 'info'],
    ['CHAPTER', '🔵 自动快照', 'info'],
  ])('kind %s', (kind, label, type) => expect(snapshotKindTag(kind)).toEqual({ label, type }))
  it('highlight range is inclusive', () => {
    expect(inRange(3, { start: 3, end: 5 })).toBe(true)
    expect(inRange(6, { start: 3, end: 5 })).toBe(false)
    expect(inRange(3, null)).toBe(false)
  })
})
