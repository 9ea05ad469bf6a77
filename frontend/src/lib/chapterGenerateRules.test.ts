import { describe, expect, it } from 'vitest'
import {
  chapterOptionLabel,
  defaultGenerationOutline,
  generateButtonTooltip,
  layerContent,
  outlineOrFallback,
  previewBar,
  previewTags,
  tokenUsageOf,
} from './chapterGenerateRules'

describe('defaultGenerationOutline', () => {
  it('names the chapter and asks to carry the story on', () => {
    expect(defaultGenerationOutline('第3章', '夜渡')).toBe(
      '第3章：夜渡\n\n承接前情，推进主线与人物节拍；保持人设与叙事节奏一致。',
    )
  })

  it.each([
    { outline: '  \n', expected: '第2章：承接前情，推进主线' },
    { outline: '自己的大纲', expected: '自己的大纲' },
  ])('sends $expected for "$outline"', ({ outline, expected }) => {
    expect(outlineOrFallback(outline, '第2章')).toBe(expected)
  })
})

describe('chapterOptionLabel', () => {
  it.each([
    { title: '', expected: '第1章' },
    { title: null, expected: '第1章' },
    { title: '短题', expected: '第1章 · 短题' },
    {
      title: '一二三四五六七八九十一二三四五六七八九十一二三',
      expected: '第1章 · 一二三四五六七八九十一二三四五六七八九十一二',
    },
  ])('labels $title', ({ title, expected }) => {
    expect(chapterOptionLabel('第1章', title)).toBe(expected)
  })
})

describe('context preview', () => {
  const answer = {
    layer1: { content: '核心' },
    layer2: { content: '' },
    token_usage: { layer1: 1200, layer2: 0, layer3: 0, total: 1200, limit: 16000 },
  }

  it('tags each layer and the total against the limit', () => {
    expect(previewTags(tokenUsageOf(answer))).toEqual([
      'L1 核心 1200 tok',
      'L2 检索 0 tok',
      'L3 近期 0 tok',
      '合计 1200 / 16000',
    ])
    expect(layerContent(answer, 'layer1')).toBe('核心')
    expect(layerContent(answer, 'layer3')).toBe('')
    expect(tokenUsageOf(null)).toEqual({ layer1: 0, layer2: 0, layer3: 0, total: 0, limit: 0 })
  })

  it.each([
    { total: 1200, limit: 16000, expected: { percent: 7.5, warning: false } },
    { total: 14400, limit: 16000, expected: { percent: 90, warning: false } },
    { total: 14500, limit: 16000, expected: { percent: 90.6, warning: true } },
    { total: 20000, limit: 16000, expected: { percent: 100, warning: true } },
    { total: 20, limit: 0, expected: null },
  ])('draws $total over $limit', ({ total, limit, expected }) => {
    expect(previewBar({ layer1: 0, layer2: 0, layer3: 0, total, limit })).toEqual(expected)
  })
})

describe('generateButtonTooltip', () => {
  it.each([
    { readOnly: true, running: true, regenerate: false, expected: '托管运行中不可手动生成' },
    { readOnly: true, running: true, regenerate: true, expected: '托管运行中不可重新生成' },
    { readOnly: false, running: true, regenerate: false, expected: 'Autopilot 运行时禁用手动生成' },
    { readOnly: false, running: true, regenerate: true, expected: 'Autopilot 运行时禁用' },
    { readOnly: false, running: false, regenerate: true, expected: '' },
  ])('readOnly=$readOnly running=$running regenerate=$regenerate', ({ expected, ...options }) => {
    expect(generateButtonTooltip(options)).toBe(expected)
  })
})
