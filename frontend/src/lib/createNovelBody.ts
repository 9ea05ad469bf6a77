/** The form of the new-book card, its checks and the request body it becomes. */
import type { CreateNovelBody, LengthTier } from '../api/types'

export const PREMISE_MAX_LENGTH = 2000

/** The six presets a book is created with and keeps locked. */
export interface PresetValues {
  genre: string
  worldPreset: string
  storyStructure: string
  pacingControl: string
  writingStyle: string
  specialRequirements: string
}

export interface CreateBookForm extends PresetValues {
  title: string
  premise: string
  chapters: number | null
  words: number | null
}

export const emptyCreateBookForm = (): CreateBookForm => ({
  title: '',
  premise: '',
  genre: '',
  worldPreset: '',
  storyStructure: '',
  pacingControl: '',
  writingStyle: '',
  specialRequirements: '',
  chapters: 100,
  words: 2500,
})

export const lengthTierOptions: ReadonlyArray<{ value: LengthTier; title: string; hint: string }> = [
  { value: 'short', title: 'A · 短篇快穿 / 脑洞文', hint: '约 30 万字（按约 2000 字/章推导章数）' },
  { value: 'standard', title: 'B · 标准商业连载', hint: '约 100 万字' },
  { value: 'epic', title: 'C · 宏大史诗巨著', hint: '约 300 万字' },
]

const blank = (value: string) => !value.trim()

export const TITLE_FROM_PREMISE_MAX = 20
// Where a phrase of a premise ends: Chinese and Western punctuation, dashes, ellipses and line ends (a blank
// between two words is no end: a Western title has several).
const PHRASE_END = /[，。！？；：、,.!?;:…—\n\r]/u

/**
 * The title a premise suggests when the author gives none: its first phrase (the bracketed genre prefix left
 * out), never cut inside a phrase unless that first phrase alone is longer than TITLE_FROM_PREMISE_MAX characters. The card shows it in the title field, where the author can change it.
 */
export function titleFromPremise(premise: string): string {
  const text = premise.trim().replace(/^(?:【[^】]*】\s*)+/u, '')
  const chars = Array.from(text)
  const end = chars.findIndex((char) => PHRASE_END.test(char))
  const phrase = (end < 0 ? chars : chars.slice(0, end)).join('').trim()
  return Array.from(phrase).slice(0, TITLE_FROM_PREMISE_MAX).join('').trim()
}

/** The first warning the form deserves, or nothing when it may be sent. */
export function createFormWarning(form: CreateBookForm): string | undefined {
  if (blank(form.premise)) return '请输入核心梗概'
  if (blank(form.genre)) return '请在「市场分区」中选定大类与主题'
  if (blank(form.worldPreset)) return '请填写或确认世界观基调'
  if ([form.storyStructure, form.pacingControl, form.writingStyle, form.specialRequirements].some(blank))
    return '请补全四项写作规则'
  return undefined
}

/**
 * The button waits only for every field to hold something; a field of nothing but blanks gets past it and is
 * answered by the warning above, which says what is missing.
 */
export const canSubmitCreateForm = (form: CreateBookForm): boolean =>
  [
    form.premise,
    form.genre,
    form.worldPreset,
    form.storyStructure,
    form.pacingControl,
    form.writingStyle,
    form.specialRequirements,
  ].every((value) => value !== '')

/** What the new-book button still waits for, named as the form names it; empty when it may be pressed. */
export function missingCreateFields(form: CreateBookForm): string[] {
  const fields: Array<[string, string]> = [
    ['梗概', form.premise],
    ['类型', form.genre],
    ['世界观基调', form.worldPreset],
    ['剧情结构', form.storyStructure],
    ['节奏把控', form.pacingControl],
    ['写作风格', form.writingStyle],
    ['特殊要求', form.specialRequirements],
  ]
  return fields.filter(([, value]) => value === '').map(([label]) => label)
}

export function buildCreateNovelBody(
  form: CreateBookForm,
  tier: LengthTier,
  advanced: boolean,
  now = Date.now(),
): CreateNovelBody {
  const body = {
    novel_id: `novel-${now}`,
    // A title of nothing but blanks is no title: it would list the book without a name.
    title: form.title.trim() ? form.title.trim() : titleFromPremise(form.premise),
    author: '作者',
    premise: form.premise.trim(),
    genre: form.genre,
    world_preset: form.worldPreset,
    story_structure: form.storyStructure,
    pacing_control: form.pacingControl,
    writing_style: form.writingStyle,
    special_requirements: form.specialRequirements,
  }
  if (advanced) return { ...body, target_chapters: form.chapters || 100, target_words_per_chapter: form.words || 2500 }
  return { ...body, length_tier: tier, target_chapters: 0 }
}
