import { describe, expect, it } from 'vitest'
import { TaxonomyBundle } from './bundle'
import {
  buildTaxonomySearchIndex,
  nodeLabel,
  principleCards,
  searchRoots,
  takeOverGenre,
  valuesOfPick,
} from './taxonomyPicker'

const roots = TaxonomyBundle.roots
const index = buildTaxonomySearchIndex(roots)
const labels = (query: string) => searchRoots(index, query).map((root) => nodeLabel(root))
const root = (label: string) => roots.find((node) => nodeLabel(node) === label)!
const child = (node: ReturnType<typeof root>, index: number) => node.children![index]!

describe('taxonomy search', () => {
  it.each([
    ['电竞', ['游戏']],
    ['修真', ['玄幻', '仙侠']],
    ['系统', ['都市', '游戏', '军事']],
    ['cp', ['同人']],
    ['  CP ', ['同人']],
    ['没有这种分类', []],
  ])('"%s" shows %j', (query, want) => {
    expect(labels(query)).toEqual(want)
  })

  it('shows all 18 roots for an empty query', () => {
    expect(searchRoots(index, '  ')).toHaveLength(18)
  })
})

describe('picking', () => {
  it('a root picks its first sub-theme and writes all six values from it', () => {
    const dushi = root('都市')
    const values = valuesOfPick(dushi, child(dushi, 0))
    expect(values.genre).toBe('都市 / 都市高武')
    expect(values.worldPreset).toBe(child(dushi, 0).facets.world_tone!.trim())
    expect(values.storyStructure.startsWith('开篇：')).toBe(true)
    expect(valuesOfPick(dushi, child(dushi, 3)).genre).toBe('都市 / 都市生活')
  })

  it.each([
    ['奇幻 / 剑与魔法', '奇幻', '剑与魔法'],
    ['奇幻/ 不存在', '奇幻', undefined],
    ['志怪 / 冥河', undefined, undefined],
    ['玄幻', undefined, undefined],
  ])('takes over the typed genre %j', (genre, rootLabel, themeLabel) => {
    const found = takeOverGenre(roots, genre)
    expect(found.root && nodeLabel(found.root)).toBe(rootLabel)
    expect(found.theme && nodeLabel(found.theme)).toBe(themeLabel)
  })

  it('names the cards after the highlighted root, theme and track', () => {
    expect(principleCards()[1]!.scope).toBe('赛道 的小 / 中 / 大爽点排布')
    const qihuan = root('奇幻')
    expect(principleCards(qihuan, child(qihuan, 0))[0]!.scope).toBe('奇幻 / 历史神话 的开篇、发展、高潮、结尾')
  })
})
