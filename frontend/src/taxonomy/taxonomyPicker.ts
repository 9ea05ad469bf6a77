/** The genre taxonomy picker's rules: labels, search, the values a pick writes and taking over a typed genre. */
import type { TaxonomyNode, WritingProfile } from './bundle'
import type { PresetValues } from '../lib/createNovelBody'

export function nodeLabel(node: TaxonomyNode, locale = 'zh-CN'): string {
  const labels = node.labels ?? {}
  return labels[locale] || labels['zh-CN'] || labels.zh || Object.values(labels)[0] || node.id
}

export const genreLabel = (root: TaxonomyNode, theme: TaxonomyNode, locale = 'zh-CN') =>
  `${nodeLabel(root, locale)} / ${nodeLabel(theme, locale)}`

export interface SearchEntry {
  root: TaxonomyNode
  text: string
}

const PROFILE_KEYS = ['story_structure', 'pacing_control', 'writing_style', 'special_requirements'] as const

export function buildTaxonomySearchIndex(roots: readonly TaxonomyNode[], locale = 'zh-CN'): SearchEntry[] {
  return roots.map((root) => {
    const facets = root.facets ?? {}
    const profile = facets.writing_profile ?? {}
    const own = [
      nodeLabel(root, locale),
      facets.search_blob ?? '',
      facets.market_track ?? '',
      ...PROFILE_KEYS.map((key) => profile[key] ?? ''),
    ].join(' ')
    const children = (root.children ?? []).map((child) => nodeLabel(child, locale)).join(' ')
    return { root, text: `${own} ${children}`.toLowerCase() }
  })
}

export function searchRoots(index: readonly SearchEntry[], query: string): TaxonomyNode[] {
  const needle = query.trim().toLowerCase()
  return index.filter((entry) => !needle || entry.text.includes(needle)).map((entry) => entry.root)
}

export function mergedWritingProfile(root: TaxonomyNode, theme?: TaxonomyNode): Partial<WritingProfile> {
  return { ...(root.facets?.writing_profile ?? {}), ...(theme?.facets?.writing_profile ?? {}) }
}

export type PickedValues = PresetValues

/** The six form values a pick of a root (and its sub-theme) writes, overwriting what was typed. */
export function valuesOfPick(root: TaxonomyNode, theme: TaxonomyNode | undefined, locale = 'zh-CN'): PickedValues {
  const profile = mergedWritingProfile(root, theme)
  const trimmed = (value: string | undefined) => (value ?? '').trim()
  return {
    genre: theme ? genreLabel(root, theme, locale) : '',
    worldPreset: trimmed(theme?.facets?.world_tone || root.facets?.world_tone),
    storyStructure: trimmed(profile.story_structure),
    pacingControl: trimmed(profile.pacing_control),
    writingStyle: trimmed(profile.writing_style),
    specialRequirements: trimmed(profile.special_requirements),
  }
}

/** The root and sub-theme a typed genre "大类 / 主题" names, if any. */
export function takeOverGenre(
  roots: readonly TaxonomyNode[],
  genre: string,
  locale = 'zh-CN',
): { root?: TaxonomyNode; theme?: TaxonomyNode } {
  if (!genre.includes('/')) return {}
  const parts = genre.split(/\s*\/\s*/)
  const first = (parts[0] ?? '').trim()
  const second = (parts[1] ?? '').trim()
  const root = roots.find((candidate) => nodeLabel(candidate, locale) === first)
  if (!root) return {}
  return { root, theme: (root.children ?? []).find((child) => nodeLabel(child, locale) === second) }
}

export interface PrincipleCard {
  key: keyof Omit<PickedValues, 'genre' | 'worldPreset'>
  index: string
  title: string
  scope: string
  note: string
}

export function principleCards(root?: TaxonomyNode, theme?: TaxonomyNode, locale = 'zh-CN'): PrincipleCard[] {
  const rootName = root ? nodeLabel(root, locale) : '大类'
  const themeName = theme ? nodeLabel(theme, locale) : '主题'
  const track = root?.facets?.market_track || '赛道'
  return [
    {
      key: 'storyStructure',
      index: '01',
      title: '剧情结构',
      scope: `${rootName} / ${themeName} 的开篇、发展、高潮、结尾`,
      note: '沿用四段框架，但切入点、推进对象、高潮落点和续作伏笔必须落到主题主句。',
    },
    {
      key: 'pacingControl',
      index: '02',
      title: '节奏把控',
      scope: `${track} 的小 / 中 / 大爽点排布`,
      note: '不按固定字数阈值切分，按具体压力、选择、可见回报和新增代价安排触发点。',
    },
    {
      key: 'writingStyle',
      index: '03',
      title: '写作风格',
      scope: `${themeName} 的叙事、环境描写、人物对话`,
      note: '分别约束叙事推进、场景质感和角色声口，避免只套用大类通用语气。',
    },
    {
      key: 'specialRequirements',
      index: '04',
      title: '特殊要求',
      scope: `${rootName} / ${themeName} 的专属创作细则`,
      note: '围绕大类、主题主句和赛道约束定制禁忌与要求，避免只复述分类名。',
    },
  ]
}
