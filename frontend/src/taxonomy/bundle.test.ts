import { describe, expect, it } from 'vitest'

import type { TaxonomyNode, WritingProfile } from './bundle'
import { TaxonomyBundle } from './bundle'

const zh = (node: TaxonomyNode) => node.labels['zh-CN']

// id, label, market track, theme agent key, search words, then the
// sub-themes as "id label" pairs, in bundle order.
const expectedRoots: [string, string, string, string, string, string][] = [
  [
    'xuanhuan',
    '玄幻',
    '男频核心爽文主赛道',
    'xuanhuan',
    '玄幻 修真 异能 境界 升级',
    'dongfang 东方玄幻, yishi 异世大陆, gaowu 高武世界, naodong 玄幻脑洞',
  ],
  [
    'qihuan',
    '奇幻',
    '西幻 / 泛幻想赛道',
    'fantasy',
    '奇幻 西幻 剑与魔法',
    'lishi 历史神话, alternative 另类幻想, modern_magic 现代魔法, sword_spell 剑与魔法, steampunk 蒸汽朋克',
  ],
  [
    'wuxia',
    '武侠',
    '国风武侠赛道',
    'wuxia',
    '武侠 江湖 门派 国术',
    'chuantong 传统武侠, gaowu 高武武侠, guoshu 国术武侠, tianyuan 武侠种田',
  ],
  [
    'xianxia',
    '仙侠',
    '男频核心仙侠主赛道',
    'xianxia',
    '仙侠 修仙 修真 天道',
    'gudian 古典仙侠, xiuzhen 修仙修真, naodong 仙侠脑洞, tianyuan 仙侠种田',
  ],
  [
    'dushi',
    '都市',
    '都市全品类赛道（男女频核心赛道）',
    'dushi',
    '都市 现实 异能 重生 系统',
    'gaowu 都市高武, tianyuan 都市种田, naodong 都市脑洞, life 都市生活, yineng 都市异能, school 都市校园',
  ],
  [
    'lishi',
    '历史',
    '历史文赛道',
    'history',
    '历史 架空 争霸 权谋',
    'naodong 历史脑洞, gudai 历史古代, jiakong 历史架空, zhengba 历史争霸',
  ],
  [
    'youxi',
    '游戏',
    '游戏竞技赛道',
    'game',
    '游戏 电竞 穿越 数据化',
    'jingji 游戏竞技, yijie 游戏异界, xitong 游戏系统, zhubo 游戏主播, moniq 游戏模拟器',
  ],
  [
    'wangyou',
    '网游',
    '网游专属赛道',
    'game',
    '网游 全息 公会 面板',
    'vr 虚拟网游, jingji 网游竞技, yijie 网游异界, tianyuan 网游种田, players 第四天灾',
  ],
  [
    'kehuan',
    '科幻',
    '科幻赛道',
    'scifi',
    '科幻 星际 赛博 时空',
    'xingji 星际文明, yineng 科幻异能, moshi 末世科幻, saibo 赛博朋克, shikong 时空穿梭',
  ],
  [
    'moshi',
    '末世',
    '末世生存赛道',
    'scifi',
    '末世 废土 丧尸 囤货',
    'qiusheng 末世求生, tianyuan 末世种田, dunhuo 末世囤货, feitu 末世废土, chongjian 末世重建',
  ],
  [
    'tiyu',
    '体育',
    '体育竞技赛道',
    'other',
    '体育 竞技 重生 国家队',
    'lanqiu 篮球竞技, zuqiu 足球竞技, gedou 格斗竞技, tianjing 田径竞技, chongsheng 体育重生',
  ],
  [
    'tianyuan_zhong',
    '种田',
    '种田基建赛道（男女频均热门）',
    'other',
    '种田 基建 经营 发家',
    'gudai 古代种田, nongjia 农家种田, chuanyue 穿越种田, jijian 种田基建, yanglao 农家养老',
  ],
  [
    'xuanyi',
    '悬疑',
    '悬疑刑侦赛道',
    'suspense',
    '悬疑 刑侦 推理 反转',
    'zhentan 侦探推理, jingsong 悬疑惊悚, zuian 罪案刑侦, minjian 民间诡案, naodong 悬疑脑洞',
  ],
  [
    'lingyi',
    '灵异',
    '灵异惊悚赛道',
    'suspense',
    '灵异 民俗 风水 鬼怪',
    'minjian 民间灵异, fengshui 风水相术, guigua 鬼怪惊悚, richang 灵异日常',
  ],
  [
    'junshi',
    '军事',
    '男频硬核军武核心赛道（写实 / 架空）',
    'history',
    '军事 军旅 谍战 战争',
    'xiandai 现代军事, kangzhan 抗战军事, diezhan 谍战风云, zhanzhen 战争幻想, lishi 历史军事, scifi_mil 军事科幻',
  ],
  [
    'qingxiaoshuo',
    '轻小说',
    '二次元轻小说赛道',
    'other',
    '轻小说 校园 二次元 吐槽',
    'xh 原生幻想, tucao 搞笑吐槽, zhuansheng 异世界转生, qingchun 青春物语',
  ],
  [
    'tongren',
    '同人',
    '同人衍生赛道',
    'other',
    '同人 衍生 CP 原作',
    'dongman 动漫同人, yingshi 影视同人, erciyuan 二次元同人, game_f 游戏同人, lishi_f 历史同人',
  ],
  [
    'yanqing_general',
    '综合言情',
    '女频言情 / 甜宠赛道（宽泛兼容）',
    'romance',
    '言情 甜宠 女频',
    'xiandai 都市言情·甜宠, gufeng 古风言情, chongsheng_lv 重生恋爱, qita 其他言情',
  ],
]

const lineLabels: Record<keyof WritingProfile, string[]> = {
  story_structure: ['开篇：', '发展：', '高潮：', '结尾：'],
  pacing_control: ['小爽点：', '中爽点：', '大爽点：', '节奏原则：'],
  writing_style: ['叙事：', '环境描写：', '人物对话：'],
  special_requirements: ['题材承诺：', '冲突要求：', '人物要求：', '禁忌：', '题材细则：'],
}

// The picker's search text of a root: label, search words, market track and
// the root's four writing texts, then its sub-theme labels; lower-cased.
function searchText(root: TaxonomyNode): string {
  const profile = root.facets.writing_profile ?? {}
  const own = [zh(root), root.facets.search_blob, root.facets.market_track, ...Object.values(profile)]
  return `${own.join(' ')} ${(root.children ?? []).map(zh).join(' ')}`.toLowerCase()
}

describe('TaxonomyBundle', () => {
  it('carries the fixed header', () => {
    const { roots, description, facet_keys_semantics, ...header } = TaxonomyBundle
    expect(header).toEqual({
      schema_kind: 'vellumor.taxonomy_bundle',
      schema_version: 1,
      id: 'builtin_cn_v1',
      locale: 'zh-CN',
      domain: 'webnovel_market_cn',
      title: '中文网文大类 / 主题 / 赛道',
    })
    expect(description).not.toContain('\n')
    expect(Object.keys(facet_keys_semantics)).toEqual([
      'market_track',
      'world_tone',
      'theme_agent_key',
      'search_blob',
      'writing_profile',
    ])
    expect(roots).toHaveLength(18)
  })

  it('holds the 18 roots and 85 sub-themes in order', () => {
    const actual = TaxonomyBundle.roots.map((root) => [
      root.id,
      zh(root),
      root.facets.market_track,
      root.facets.theme_agent_key,
      root.facets.search_blob,
      (root.children ?? []).map((child) => `${child.id.slice(root.id.length + 1)} ${zh(child)}`).join(', '),
    ])
    expect(actual).toEqual(expectedRoots)
    for (const root of TaxonomyBundle.roots) {
      for (const child of root.children ?? []) expect(child.id.startsWith(`${root.id}.`)).toBe(true)
    }
    expect(TaxonomyBundle.roots.flatMap((root) => root.children ?? [])).toHaveLength(85)
  })

  it('gives every root and sub-theme a world tone and four texts with the fixed line labels', () => {
    const nodes = TaxonomyBundle.roots.flatMap((root) => [root, ...(root.children ?? [])])
    for (const node of nodes) {
      expect(node.facets.world_tone?.trim(), node.id).toBeTruthy()
      const profile = node.facets.writing_profile ?? {}
      expect(Object.keys(profile), node.id).toEqual(Object.keys(lineLabels))
      for (const [key, labels] of Object.entries(lineLabels)) {
        const lines = (profile[key as keyof WritingProfile] ?? '').split('\n')
        expect(
          lines.map((line, index) => line.startsWith(labels[index] ?? '?')),
          `${node.id} ${key}`,
        ).toEqual(labels.map(() => true))
        expect(
          lines.every((line) => line.length > (labels[0]?.length ?? 0) + 4),
          `${node.id} ${key}`,
        ).toBe(true)
      }
    }
  })

  it('writes 东方玄幻 in the reference wording', () => {
    const root = TaxonomyBundle.roots[0]
    const dongfang = root?.children?.[0]
    expect(root?.facets.world_tone).toBe(
      '东方修真 / 异能体系，强者为尊，以升级流为核心，多为架空大世界，有明确的境界等级划分，核心脉络为逆天改命、登顶世界之巅',
    )
    expect(dongfang?.facets).toEqual({
      world_tone:
        '东方宗门、王朝、血脉与秘境体系并行，强调传承争夺、家族荣辱与逆天登阶，力量秩序森严且具中式神话质感。',
      writing_profile: {
        story_structure: [
          '开篇：从宗门、家族或王朝压制切入，第一屏必须亮出主角的具体处境、可争夺对象和第一层阻力。',
          '发展：围绕传承争夺、秘境历练与势力晋阶推进，每一轮都要让规则认知、人物关系、资源盘面或行动代价至少一项发生可见变化。',
          '高潮：把跨阶反杀或身世揭露写成前面选择、资源、关系和伏笔共同挤压后的结果，用具体场景动作完成胜负、反转或情绪兑现。',
          '结尾：抛出更高宗门或上界矛盾。',
        ].join('\n'),
        pacing_control: [
          '小爽点：放在主角通过一次选择或行动解决近身麻烦、拿到局部线索或资源、识破一层限制、得到明确情绪反馈时。',
          '中爽点：当传承争夺、秘境历练与势力晋阶完成一轮小闭环，人物位置、阵营关系、资源规模或规则认知出现可见变化时触发。',
          '大爽点：集中放在跨阶反杀或身世揭露，必须回收前面铺过的选择、伏笔、关系压力和代价。',
          '节奏原则：按「具体压力落场 → 主角做出选择 → 回报立刻可见 → 新代价抬高」推进；每轮压力都要来自东方宗门、王朝、血脉与秘境体系并行、传承争夺、秘境历练与势力晋阶，不能只用分类名概括。',
        ].join('\n'),
        writing_style: [
          '叙事：先写冲突场景、人物选择和行动结果，再补必要设定；每段说明都要能推动传承争夺、秘境历练与势力晋阶或改变人物处境。',
          '环境描写：围绕「东方宗门、王朝、血脉与秘境体系并行，强调传承争夺、家族荣辱与逆天登阶，力量秩序森严且具中式神话质感」挑选物件、空间、制度或氛围细节，让读者看见它们如何制造压迫、机会或代价。',
          '人物对话：让角色围绕师门、宗族、宿敌、上位者压迫和同辈竞争里的利益、恐惧、亲密距离或立场冲突说话；同一场对话至少暴露一个目标、筹码或隐瞒信息。',
        ].join('\n'),
        special_requirements: [
          '题材承诺：所有关键桥段必须同时兑现大类主要回报、主题世界观基调和「男频核心爽文主赛道」期待，不能只套通用爽点。',
          '冲突要求：核心设定必须改变主角能做什么、不能做什么、通过什么拿资源、需要付出什么代价。',
          '人物要求：围绕师门、宗族、宿敌、上位者压迫和同辈竞争建立阻力与回报，至少保留一个能长期施压、也能被阶段性反超的对照人物。',
          '禁忌：境界不能只换名字，必须写出战力差、资源差和代价差；同时避免设定只停留在背景介绍，必须进入行动、选择和后果。',
          '题材细则：每次出现东方宗门、王朝、血脉与秘境体系并行、传承争夺、秘境历练与势力晋阶相关要素，都要在后续转化为一次破局、反噬、误导或情绪兑现。',
        ].join('\n'),
      },
    })
  })

  it.each([
    { query: '电竞', roots: ['游戏'] },
    { query: '修真', roots: ['玄幻', '仙侠'] },
    { query: '系统', roots: ['都市', '游戏', '军事'] },
    { query: 'cp', roots: ['同人'] },
  ])('lets the search for $query find only $roots', ({ query, roots }) => {
    const found = TaxonomyBundle.roots.filter((root) => searchText(root).includes(query)).map(zh)
    expect(found).toEqual(roots)
  })
})
