import { describe, expect, it } from 'vitest'
import {
  STYLE_PRESETS,
  findStylePreset,
  matchStylePreset,
  ownStyleLabel,
  presetPreview,
  presetScore,
} from './stylePresets'

const mystery = findStylePreset('mystery')!
const cyberpunk = findStylePreset('cyberpunk')!

describe('matching a style text to a preset', () => {
  it.each([
    ['a preset body', mystery.body, 'mystery'],
    ['the body with whitespace and line breaks', mystery.body.replace('。', '。\n\n  '), 'mystery'],
    [
      'the first thirty characters of the body and an edited rest',
      Array.from(cyberpunk.body).slice(0, 30).join('') + '后面随意改写。',
      'cyberpunk',
    ],
    ['an own label after "文风偏向" naming an alias', '文风偏向冷峻群像：短句为主，少用形容词。', 'cyberpunk'],
    ['a convention head naming an alias', '【文风公约：甜宠】少写误会，多写日常。', 'romance_sweet'],
    ['one alias in the text only', '整体按悬疑来写，每章收束一个小问题。', 'mystery'],
  ])('%s', (_case, text, expected) => {
    expect(matchStylePreset(text)?.value).toBe(expected)
  })

  it.each([
    ['an empty text', ''],
    ['whitespace', ' \n\t '],
    ['a text with two keywords only (36 points)', '多写线索，也要写反转，但不要照搬模板。'],
    ['an unrelated custom convention', '第一人称，口语化，每章三千字左右，结尾留悬念之外的情绪余味。'],
  ])('matches nothing for %s', (_case, text) => {
    expect(matchStylePreset(text)).toBeUndefined()
  })

  it('scores 1000 for the body, 900 for its head, and 120 + 45 for a labelled alias', () => {
    expect(presetScore(mystery, mystery.body)).toBe(1000)
    expect(presetScore(mystery, Array.from(mystery.body).slice(0, 30).join(''))).toBe(900)
    expect(presetScore(cyberpunk, '文风偏向冷峻群像：短句为主，少用形容词。')).toBe(165)
    expect(presetScore(mystery, '')).toBe(0)
  })

  it('gives a tie to the earlier preset', () => {
    // "古典" (xianxia keyword) and "甜" (romance keyword) and one alias each: 45 + 18 on both sides.
    const text = '仙侠底子古典味，言情里带一点甜'
    expect(presetScore(STYLE_PRESETS[0]!, text)).toBe(presetScore(STYLE_PRESETS[5]!, text))
    expect(matchStylePreset(text)?.value).toBe('xianxia_hot')
  })

  it.each([
    ['【文风公约·悬疑】视角控制信息', '悬疑'],
    ['【文风公约-都市】强代入', '都市'],
    ['文风采用 赛博朋克，冷色调', '赛博朋克'],
    ['文风：冷峻', ''],
    ['文风偏向一个远远超过十二个字符的很长很长的标签文字：正文', ''],
    ['正文里的文风偏向悬疑：不在开头', ''],
  ])('reads the own label of %s', (text, label) => {
    expect(ownStyleLabel(text)).toBe(label)
  })
})

describe('preset card preview', () => {
  it('shows the first clause after the convention head, cut to fifty characters', () => {
    expect(presetPreview(mystery.body)).toBe('视角控制信息：读者与主角同步知情')
    expect(presetPreview(findStylePreset('xianxia_hot')!.body)).toBe('第三人称有限视角')
    const long = '【文风公约·长】' + '字'.repeat(60) + '。'
    expect(presetPreview(long)).toBe('字'.repeat(50) + '…')
    expect(presetPreview('没有公约头的正文' + '长'.repeat(60))).toBe(
      Array.from('没有公约头的正文' + '长'.repeat(60))
        .slice(0, 50)
        .join('') + '…',
    )
  })
})
