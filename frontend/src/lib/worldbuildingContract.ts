/** The five-dimension worldbuilding contract: dimension keys, their labels and the labels of their fields. */

export const WORLDBUILDING_DIMENSIONS = ['core_rules', 'geography', 'society', 'culture', 'daily_life'] as const
export type WorldbuildingDimension = (typeof WORLDBUILDING_DIMENSIONS)[number]

export const worldbuildingContract = {
  version: 'worldbuilding-contract-cn-v1',
  dimensions: [
    {
      key: 'core_rules',
      label: '核心法则',
      fields: [
        ['power_system', '力量体系'],
        ['physics_rules', '底层规律'],
        ['magic_tech', '技术机制'],
      ],
    },
    {
      key: 'geography',
      label: '地理生态',
      fields: [
        ['terrain', '地理版图'],
        ['climate', '气候环境'],
        ['resources', '资源分布'],
        ['ecology', '生态危险'],
      ],
    },
    {
      key: 'society',
      label: '社会结构',
      fields: [
        ['politics', '权力结构'],
        ['economy', '经济流通'],
        ['class_system', '阶层秩序'],
      ],
    },
    {
      key: 'culture',
      label: '历史文化',
      fields: [
        ['history', '历史旧案'],
        ['religion', '信仰体系'],
        ['taboos', '禁忌后果'],
      ],
    },
    {
      key: 'daily_life',
      label: '沉浸感细节',
      fields: [
        ['food_clothing', '日常生活'],
        ['language_slang', '语言俚语'],
        ['entertainment', '娱乐消遣'],
      ],
    },
  ] as { key: WorldbuildingDimension; label: string; fields: [string, string][] }[],
}
