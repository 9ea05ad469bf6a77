import { describe, expect, it } from 'vitest'
import type { BibleRecord } from '../../../api/bibleApi'
import type { NovelRecord } from '../../../api/types'
import {
  bibleJsonSaveBody,
  bibleSaveBody,
  contractIsLocked,
  cutText,
  editedBibleOf,
  isFilled,
  lockedContractOf,
  styleTextOf,
  volumeText,
} from './bibleForm'

const stored = (): BibleRecord => ({
  id: 'bible-n1',
  novel_id: 'n1',
  characters: [
    {
      id: 'c-lin',
      name: '林舟',
      description: '主角\n---\n沉默、记仇\n---\n从逃避到担当',
      relationships: [{ target: '沈雾', relation: '师徒', description: '' }],
      gender: '男',
      reveal_chapter: 12,
      voice_profile: { style: '冷' },
    },
    { id: 'c-shen', name: '沈雾', description: '导师', relationships: [] },
  ],
  world_settings: [{ id: 'w1', name: '灯律', description: '灯油换记忆', setting_type: 'rule' }],
  locations: [
    { id: 'port', name: '雾港', description: '终年浓雾', location_type: 'city', parent_id: null },
    { id: 'tower', name: '灯塔', description: '', location_type: 'building', parent_id: 'port' },
  ],
  timeline_notes: [{ id: 't1', event: '灯灭', time_point: '序章', description: '' }],
  style_notes: [
    { id: 's1', category: 'general', content: '第一条' },
    { id: 's2', category: 'tone', content: '第二条' },
  ],
})

describe('the bible as the panel edits it', () => {
  it('splits a description into role, traits and arc note at the separator line and joins the style notes', () => {
    const bible = stored()
    expect(styleTextOf(bible)).toBe('第一条\n\n第二条')
    expect(editedBibleOf(bible, '文风')).toEqual({
      characters: [
        { name: '林舟', role: '主角', traits: '沉默、记仇', arc_note: '从逃避到担当' },
        { name: '沈雾', role: '导师', traits: '', arc_note: '' },
      ],
      locations: [
        { name: '雾港', description: '终年浓雾' },
        { name: '灯塔', description: '' },
      ],
      style_notes: '文风',
    })
    // A "---" inside a line is no separator.
    expect(
      editedBibleOf({ characters: [{ id: 'x', name: 'x', description: 'a---b', relationships: [] }] }, '')
        .characters[0]!.role,
    ).toBe('a---b')
  })

  it('saves every loaded list unchanged and replaces the style by one note, or none when empty', () => {
    const bible = stored()
    const body = bibleSaveBody(bible, '新的文风公约')
    expect(body.characters).toEqual(bible.characters)
    expect(body.world_settings).toEqual(bible.world_settings)
    expect(body.locations).toEqual(bible.locations)
    expect(body.timeline_notes).toEqual(bible.timeline_notes)
    expect(body.style_notes).toEqual([{ id: 'style-1', category: 'general', content: '新的文风公约' }])
    expect(bibleSaveBody(bible, '').style_notes).toEqual([])
    expect(bibleSaveBody({}, '').characters).toEqual([])
  })

  it('pairs JSON editor entries with the loaded ones by position, adds new ones and drops the rest', () => {
    const bible = stored()
    const body = bibleJsonSaveBody(bible, {
      characters: [
        { name: '林舟', role: '主角', traits: '', arc_note: '成长' },
        { name: '沈雾二', role: '', traits: '', arc_note: '' },
        { name: '新人', role: '配角', traits: '爱笑' },
      ],
      locations: [{ name: '雾港新城', description: '雾散了' }],
      style_notes: '文风',
    })
    expect(body.characters).toEqual([
      { ...bible.characters![0], name: '林舟', description: '主角\n---\n成长' },
      { ...bible.characters![1], name: '沈雾二', description: '' },
      { id: 'char-3', relationships: [], name: '新人', description: '配角\n---\n爱笑' },
    ])
    expect(body.locations).toEqual([{ ...bible.locations![0], name: '雾港新城', description: '雾散了' }])
    expect(body.world_settings).toEqual(bible.world_settings)
    expect(body.timeline_notes).toEqual(bible.timeline_notes)
    expect(body.style_notes).toEqual([{ id: 'style-1', category: 'general', content: '文风' }])

    const added = bibleJsonSaveBody({}, { locations: [{ name: '旧城' }, { name: '码头', description: '潮' }] })
    expect(added.locations).toEqual([
      { id: 'loc-1', location_type: 'general', parent_id: null, name: '旧城', description: '' },
      { id: 'loc-2', location_type: 'general', parent_id: null, name: '码头', description: '潮' },
    ])
    expect(added.characters).toEqual([])
    expect(added.style_notes).toEqual([])
  })
})

describe('the locked contract', () => {
  const novel = (fields: Partial<NovelRecord>) => ({ premise: '', target_chapters: 0, ...fields }) as NovelRecord

  it('takes the locked fields first and falls back on the premise prefix', () => {
    const fromPremise = lockedContractOf(
      novel({
        premise: '【类型：悬疑；世界观基调：雾港群岛】少女寻灯。',
        target_chapters: 120,
        target_words_per_chapter: 3000,
      }),
    )
    expect([fromPremise.genre, fromPremise.worldPreset]).toEqual(['悬疑', '雾港群岛'])
    expect(volumeText(fromPremise)).toBe('120 章 · 3000 字/章')
    const locked = lockedContractOf(
      novel({
        premise: '【类型：悬疑；世界观基调：雾港】',
        locked_genre: ' 奇幻 ',
        locked_pacing_control: '  三章一小高潮 ',
      }),
    )
    expect([locked.genre, locked.worldPreset, locked.pacingControl]).toEqual(['奇幻', '雾港', '三章一小高潮'])
    expect(volumeText(locked)).toBe('')
  })

  it('counts as locked when any text, the style or a chapter target is set', () => {
    const none = lockedContractOf(null)
    expect(none.targetChapters).toBe(0)
    expect(contractIsLocked(none, '  ')).toBe(false)
    expect(contractIsLocked(none, '文风')).toBe(true)
    expect(contractIsLocked({ ...none, targetChapters: 1 }, '')).toBe(true)
    expect(contractIsLocked({ ...none, specialRequirements: '不写穿越' }, '')).toBe(true)
  })

  it('cuts texts after collapsing whitespace and reads a text as filled from twenty characters', () => {
    expect(cutText('  一二\n\n三  ', 3)).toBe('一二 …')
    expect(cutText('一二三', 3)).toBe('一二三')
    expect(isFilled(' ' + '字'.repeat(19) + ' ')).toBe(false)
    expect(isFilled('字'.repeat(20))).toBe(true)
  })
})
