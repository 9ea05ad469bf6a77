import { describe, expect, it } from 'vitest'
import type { ChapterElement } from '../../api/chapterElementApi'
import {
  elementName,
  elementTypeInfo,
  findChapterNodeId,
  groupElements,
  importanceInfo,
  relationLabel,
} from './chapterElementRules'

const element = (id: string, element_type: string, element_id = id): ChapterElement => ({
  id,
  chapter_id: 'node-8',
  element_type,
  element_id,
  relation_type: 'appears',
  importance: 'normal',
})

describe('chapter element labels', () => {
  it.each([
    ['character', '人物', 'error'],
    ['location', '地点', 'success'],
    ['weapon', 'weapon', 'default'],
  ])('type %s reads %s with tag %s', (type, label, tag) => {
    expect(elementTypeInfo(type)).toEqual({ label, tag })
  })

  it('names relations and importance, keeping unknown values', () => {
    expect(relationLabel('appears')).toBe('出场')
    expect(relationLabel('haunts')).toBe('haunts')
    expect(importanceInfo('major')).toEqual({ label: '主要', tag: 'error' })
  })

  it('puts every type but characters and locations among the others', () => {
    const groups = groupElements([
      element('a', 'character'),
      element('b', 'weapon'),
      element('c', 'location'),
      element('d', 'item'),
    ])
    expect(groups.others.map((e) => e.id)).toEqual(['b', 'd'])
  })

  it('names elements from the bible, else by their id', () => {
    expect(elementName(element('a', 'character', 'c1'), [{ id: 'c1', name: '林舟' }], [])).toBe('林舟')
    expect(elementName(element('b', 'location', 'l9'), [], [{ id: 'l1', name: '渡口' }])).toBe('l9')
  })
})

describe('finding the chapter node', () => {
  it('searches the structure depth first', () => {
    const answer = {
      data: {
        nodes: [
          {
            id: 'p1',
            node_type: 'part',
            number: 1,
            children: [
              { id: 'a1', node_type: 'act', number: 1, children: [{ id: 'ch-8', node_type: 'chapter', number: 8 }] },
            ],
          },
        ],
      },
    }
    expect(findChapterNodeId(answer, 8)).toBe('ch-8')
    expect(findChapterNodeId(answer, 9)).toBeUndefined()
    expect(findChapterNodeId({ data: {} }, 8)).toBeUndefined()
  })
})
