import { describe, expect, it } from 'vitest'
import type { NovelRecord } from '../api/types'
import { foldBooks, toBookListItem, type BookListItem } from './bookList'
import {
  buildCreateNovelBody,
  canSubmitCreateForm,
  createFormWarning,
  emptyCreateBookForm,
  TITLE_FROM_PREMISE_MAX,
  titleFromPremise,
} from './createNovelBody'
import { formatWords } from './autopilotCockpit'
import { formatStatNumber, formatUpdatedAgo, formatWordCount } from './format'
import { stageLabel, stageTagType } from './novelStages'
import { parseGenreWorldFromPremise } from './premise'

const book = (slug: string, title: string, genre = ''): BookListItem => ({
  slug,
  title,
  genre,
  stage: 'planning',
  stage_label: '规划中',
  chapter_count: 0,
  word_count: 0,
})

describe('library list', () => {
  it('folds after six books only while the search is blank', () => {
    const seven = Array.from({ length: 7 }, (_, index) => book(`b${index}`, `书${index}`))
    expect(foldBooks(seven, '')).toMatchObject({ folded: 1 })
    expect(foldBooks(seven, '').shown).toHaveLength(6)
    expect(foldBooks(seven.slice(0, 6), '   ').folded).toBe(0)
    expect(foldBooks(seven, '书').shown).toHaveLength(7)
  })

  it('matches the search in the title or the genre, ignoring case but not trimming', () => {
    const books = [book('a', 'Star Sea', '科幻 / 星际'), book('b', '青云', '玄幻')]
    expect(foldBooks(books, '星际').shown.map((item) => item.slug)).toEqual(['a'])
    expect(foldBooks(books, 'star').shown.map((item) => item.slug)).toEqual(['a'])
    expect(foldBooks(books, ' star').shown).toEqual([])
  })

  it('builds rows from novel records, taking the genre from the premise when none is locked', () => {
    const novel = {
      id: 'n1',
      title: 't',
      stage: 'writing',
      premise: '【类型：都市 / 异能；世界观基调：现代】',
      chapters: [{}, {}],
      total_word_count: 12,
    } as unknown as NovelRecord
    expect(toBookListItem(novel)).toEqual({
      slug: 'n1',
      title: 't',
      stage: 'writing',
      stage_label: '写作中',
      genre: '都市 / 异能',
      chapter_count: 2,
      word_count: 12,
    })
    expect(toBookListItem({ ...novel, locked_genre: ' 仙侠 ' }).genre).toBe('仙侠')
  })

  it('labels the four stages and shows other stage texts as themselves', () => {
    expect(stageLabel(' completed ')).toBe('已完成')
    expect(stageTagType('completed')).toBe('success')
    expect(stageLabel('macro_planning')).toBe('macro_planning')
    expect(stageTagType('macro_planning')).toBe('default')
    expect(stageLabel('constructor')).toBe('constructor')
  })
})

describe('number and time texts', () => {
  // The library's card, the top bar and the cockpit name a book's words in one form: the same stored total never
  // reads "12,633" in one place and "1.3万" or "12633" in another.
  it.each([0, 555, 1450, 1596, 9999, 12633, 16000, 125000])('one form for %i words in every view', (count) => {
    expect(formatWords(count)).toBe(formatStatNumber(count))
    expect(formatWordCount(count)).toBe(`${formatStatNumber(count)}字`)
  })

  it.each([
    [10000, '1.0万字'],
    [12345, '1.2万字'],
    [9999, '9,999字'],
    [0, '0字'],
  ])('word count %i → %s', (count, text) => {
    expect(formatWordCount(count)).toBe(text)
  })

  it('formats totals and the time since the last load', () => {
    expect(formatStatNumber(25000)).toBe('2.5万')
    const now = Date.UTC(2026, 0, 2, 12)
    expect(formatUpdatedAgo(null, now)).toBe('未更新')
    expect(formatUpdatedAgo(now - 59_000, now)).toBe('刚刚')
    expect(formatUpdatedAgo(now - 5 * 60_000 - 30_000, now)).toBe('5分钟前')
    expect(formatUpdatedAgo(now - 23 * 3_600_000, now)).toBe('23小时前')
  })
})

describe('new-book form', () => {
  const filled = () => ({
    ...emptyCreateBookForm(),
    premise: '  一个很长很长很长很长很长很长很长很长的梗概故事开头  ',
    genre: '玄幻 / 宗门',
    worldPreset: '灵气复苏',
    storyStructure: 's',
    pacingControl: 'p',
    writingStyle: 'w',
    specialRequirements: 'r',
  })

  it('warns in order and blocks the button while a required field is blank', () => {
    expect(createFormWarning(emptyCreateBookForm())).toBe('请输入核心梗概')
    expect(createFormWarning({ ...filled(), genre: ' ' })).toBe('请在「市场分区」中选定大类与主题')
    expect(createFormWarning({ ...filled(), worldPreset: '' })).toBe('请填写或确认世界观基调')
    expect(createFormWarning({ ...filled(), writingStyle: '' })).toBe('请补全四项写作规则')
    expect(createFormWarning(filled())).toBeUndefined()
    expect(canSubmitCreateForm({ ...filled(), specialRequirements: '' })).toBe(false)
    expect(canSubmitCreateForm(filled())).toBe(true)
  })

  it('lets a field of blanks past the button so its warning can say what is missing', () => {
    const blanks = { ...filled(), premise: '   ' }
    expect(canSubmitCreateForm(blanks)).toBe(true)
    expect(createFormWarning(blanks)).toBe('请输入核心梗概')
  })

  it('sends a tier with 0 chapters, or the custom counts with their defaults', () => {
    const body = buildCreateNovelBody(filled(), 'epic', false, 1700000000000)
    expect(body).toMatchObject({
      novel_id: 'novel-1700000000000',
      author: '作者',
      length_tier: 'epic',
      target_chapters: 0,
    })
    // One phrase longer than a title: the only place left to cut it is the title's length.
    expect(body.title).toBe('一个很长很长很长很长很长很长很长很长的梗')
    expect(body.premise).toBe('一个很长很长很长很长很长很长很长很长的梗概故事开头')
    expect('target_words_per_chapter' in body).toBe(false)
    const custom = buildCreateNovelBody({ ...filled(), title: '书名', chapters: null, words: null }, 'epic', true)
    expect(custom).toMatchObject({ title: '书名', target_chapters: 100, target_words_per_chapter: 2500 })
    expect(buildCreateNovelBody({ ...filled(), title: ' \u3000 ' }, 'epic', true).title).toBe(body.title)
    expect('length_tier' in custom).toBe(false)
    expect(Object.keys(custom).slice(0, 4)).toEqual(['novel_id', 'title', 'author', 'premise'])
    expect(Object.keys(custom).slice(-2)).toEqual(['target_chapters', 'target_words_per_chapter'])
    expect(Object.keys(body).slice(-2)).toEqual(['length_tier', 'target_chapters'])
  })

  it.each([
    ['废柴赘婿觉醒签到系统，从被退婚到一方巨擘。', '废柴赘婿觉醒签到系统'],
    ['【类型：玄幻 / 宗门；世界观基调：灵气复苏】少年入宗门，一剑破天。', '少年入宗门'],
    ['“纸船”夜渡冥河！书生与河灯', '“纸船”夜渡冥河'],
    ['  落魄书生夜渡冥河\n第二行', '落魄书生夜渡冥河'],
    ['The last ferry, a story', 'The last ferry'],
    ['一个很长很长很长很长很长很长很长很长的梗概故事开头', '一个很长很长很长很长很长很长很长很长的梗'],
    ['', ''],
  ])('suggests the first phrase of %j as the title, not a cut mid-phrase', (premise, title) => {
    expect(titleFromPremise(premise)).toBe(title)
    expect(Array.from(titleFromPremise(premise)).length).toBeLessThanOrEqual(TITLE_FROM_PREMISE_MAX)
  })
})

describe('parseGenreWorldFromPremise', () => {
  it.each([
    ['【类型：玄幻 / 宗门；世界观基调：灵气复苏\n宗门林立】正文', '玄幻 / 宗门', '灵气复苏\n宗门林立'],
    ['【类型: 科幻 ; 世界观基调: 远未来】', '科幻', '远未来'],
    ['【类型：都市】后文', '都市', ''],
    ['开头。类型：悬疑；世界观基调：民国上海\n下一行', '悬疑', '民国上海'],
    ['没有前缀的梗概', '', ''],
    ['   ', '', ''],
  ])('%j', (premise, genre, worldPreset) => {
    expect(parseGenreWorldFromPremise(premise)).toEqual({ genre, worldPreset })
  })
})
