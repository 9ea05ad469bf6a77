import { describe, expect, it } from 'vitest'
import type { PropRecord } from '../../../api/propApi'
import {
  bodyOf,
  createSequence,
  emptyForm,
  formOf,
  holderLabel,
  mentionKind,
  mentionText,
  mentionTooltip,
  splitAliases,
  toggledKeyAttributes,
  withChapterOnceKnown,
} from './propPanelRules'

const prop = (extra: Partial<PropRecord> = {}): PropRecord => ({
  id: 'p1',
  novel_id: 'n1',
  name: '青铜罗盘',
  description: '',
  aliases: ['罗盘', '司南'],
  prop_category: 'TOOL',
  lifecycle_state: 'DORMANT',
  introduced_chapter: 3,
  resolved_chapter: null,
  holder_character_id: null,
  attributes: { origin: '古墓' },
  created_at: '',
  updated_at: '',
  ...extra,
})

describe('prop panel rules', () => {
  it('splits aliases at either comma and drops empties', () => {
    expect(splitAliases('罗盘，司南, 指南针')).toEqual(['罗盘', '司南', '指南针'])
    expect(splitAliases(' ,，')).toEqual([])
  })

  it('flips the key mark and keeps other attributes', () => {
    expect(toggledKeyAttributes(prop())).toEqual({ origin: '古墓', key_context: true })
    expect(toggledKeyAttributes(prop({ attributes: { key_context: true } }))).toEqual({ key_context: false })
  })

  it('labels holders and mention kinds', () => {
    const characters = [{ id: 'c1', name: '阿青' }]
    expect(holderLabel(null, characters)).toBe('—')
    expect(holderLabel('c1', characters)).toBe('阿青')
    expect(holderLabel('abcdefgh', characters)).toBe('abcdef…')
    expect(mentionKind('faction')).toEqual({ label: '势力', type: 'warning' })
    expect(mentionKind('event')).toEqual({ label: 'event', type: 'default' })
    expect(mentionText('罗盘', 1)).toBe('罗盘')
    expect(mentionText('罗盘', 3)).toBe('罗盘 ×3')
    expect(mentionTooltip('prop', 3)).toBe('道具 · 出现 3 次')
  })

  it("gives a new prop the chapter once it has loaded, never over one chosen or an edited prop's own", () => {
    const opened = { ...emptyForm(null), name: '罗盘' }
    expect(withChapterOnceKnown(opened, true, 4)).toEqual({ ...opened, introduced_chapter: 4 })
    expect(withChapterOnceKnown(opened, true, null)).toBe(opened)
    expect(withChapterOnceKnown({ ...opened, introduced_chapter: 2 }, true, 4).introduced_chapter).toBe(2)
    expect(withChapterOnceKnown(formOf(prop()), false, 4).introduced_chapter).toBe(3)
  })

  it('builds the request body from the form', () => {
    expect(emptyForm(7)).toMatchObject({ prop_category: 'OTHER', introduced_chapter: 7 })
    const form = formOf(prop())
    expect(form.aliasText).toBe('罗盘,司南')
    expect(bodyOf({ ...form, name: '  罗盘 ', holder_character_id: '' })).toEqual({
      name: '罗盘',
      description: '',
      aliases: ['罗盘', '司南'],
      prop_category: 'TOOL',
      holder_character_id: null,
      introduced_chapter: 3,
    })
  })

  it('lets only the newest answer land', () => {
    const sequence = createSequence()
    const first = sequence.next()
    const second = sequence.next()
    expect(sequence.isCurrent(first)).toBe(false)
    expect(sequence.isCurrent(second)).toBe(true)
  })
})
