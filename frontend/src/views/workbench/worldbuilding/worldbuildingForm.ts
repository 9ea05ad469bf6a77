/** The worldbuilding form: five dimensions of free texts, their fill state and the record they come from. */
import {
  WORLDBUILDING_DIMENSIONS,
  type WorldbuildingDimension,
  type WorldbuildingRecord,
  type WorldbuildingSlices,
} from '../../../api/storyGeneration'

export interface WorldbuildingField {
  key: string
  label: string
  placeholder: string
  rows: { minRows: number; maxRows: number }
}

export interface WorldbuildingSection {
  dimension: WorldbuildingDimension
  key: string
  title: string
  description: string
  fields: WorldbuildingField[]
}

const usual = { minRows: 2, maxRows: 5 }
const field = (key: string, label: string, placeholder: string, rows = usual): WorldbuildingField => ({
  key,
  label,
  placeholder,
  rows,
})

export const worldbuildingSections: WorldbuildingSection[] = [
  {
    dimension: 'core_rules',
    key: 'core',
    title: '核心法则与底层逻辑',
    description: '力量体系、物理规律、魔法/科技机制',
    fields: [
      field('power_system', '力量体系/科技树', '魔法的来源？需要付出什么代价？科技水平发展到哪一步？', {
        minRows: 2,
        maxRows: 7,
      }),
      field('physics_rules', '物理规律', '重力、时间流逝、日夜交替是否与现实不同？'),
      field('magic_tech', '魔法/科技机制', '详细的运作机制和限制'),
    ],
  },
  {
    dimension: 'geography',
    key: 'geo',
    title: '地理与生态环境',
    description: '地形、气候、资源、生态链',
    fields: [
      field('terrain', '地形', '极寒冰原、无尽沙漠、漂浮群岛？'),
      field('climate', '气候', '气候特征和季节变化'),
      field('resources', '资源分布', '水源、矿产、稀有动植物的分布'),
      field('ecology', '生态链', '独特的生物圈，对人类是威胁还是利用对象？'),
    ],
  },
  {
    dimension: 'society',
    key: 'society',
    title: '社会结构与权力分配',
    description: '政治、经济、阶级',
    fields: [
      field('politics', '政治体制', '君主专制、议会民主、神权统治、寡头企业？'),
      field('economy', '经济模式', '货币体系、主要产业、财富分配'),
      field('class_system', '阶级系统', '社会分层、阶层流动性、底层困境'),
    ],
  },
  {
    dimension: 'culture',
    key: 'culture',
    title: '历史、信仰与文化',
    description: '关键历史、宗教、禁忌',
    fields: [
      field('history', '关键历史', '大灾变、圣战、革命 - 塑造现在格局的过去', { minRows: 3, maxRows: 8 }),
      field('religion', '宗教信仰', '信仰什么？如何影响道德观、节日和日常行为？'),
      field('taboos', '文化禁忌', '刻板印象、社会禁忌、不可触碰的底线'),
    ],
  },
  {
    dimension: 'daily_life',
    key: 'daily',
    title: '沉浸感细节',
    description: '衣食住行、俚语、娱乐 — 直接注入 AI',
    fields: [
      field('food_clothing', '衣食住行', '平时吃什么？穿什么？住哪里？用什么交通工具？'),
      field('language_slang', '俚语与口音', '特有的词汇、黑话、方言'),
      field('entertainment', '娱乐方式', '闲暇时怎么打发时间？'),
    ],
  },
]

/** Every field of every dimension, empty. */
export function emptyWorldbuildingForm(): WorldbuildingSlices {
  const form = {} as WorldbuildingSlices
  for (const section of worldbuildingSections)
    form[section.dimension] = Object.fromEntries(section.fields.map((item) => [item.key, '']))
  return form
}

const asText = (value: unknown) =>
  typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value)

/** The form's fields taken from an answer; a dimension or field the answer lacks stays empty. */
export function worldbuildingFormFrom(record: WorldbuildingRecord | null | undefined): WorldbuildingSlices {
  const form = emptyWorldbuildingForm()
  for (const section of worldbuildingSections) {
    const slice = record?.[section.dimension]
    if (!slice || typeof slice !== 'object') continue
    for (const item of section.fields)
      form[section.dimension][item.key] = asText((slice as Record<string, unknown>)[item.key])
  }
  return form
}

const filled = (value: string | undefined) => Boolean(value && value.trim())

export function filledFieldCount(form: WorldbuildingSlices, dimension: WorldbuildingDimension): number {
  const section = worldbuildingSections.find((item) => item.dimension === dimension)
  return section ? section.fields.filter((item) => filled(form[dimension][item.key])).length : 0
}

export function isWorldbuildingEmpty(form: WorldbuildingSlices): boolean {
  return WORLDBUILDING_DIMENSIONS.every((dimension) => filledFieldCount(form, dimension) === 0)
}

export interface FillChip {
  text: string
  kind: 'muted' | 'success' | 'warning'
}

export function dimensionChip(form: WorldbuildingSlices, section: WorldbuildingSection): FillChip {
  const count = filledFieldCount(form, section.dimension)
  if (count === 0) return { text: '待填写', kind: 'muted' }
  if (count === section.fields.length) return { text: '✓ 已填', kind: 'success' }
  return { text: `${count}/${section.fields.length}`, kind: 'warning' }
}

/** F: the dimensions with at least one filled field; the bar's percentage and colour follow it. */
export function overallFill(form: WorldbuildingSlices): {
  filled: number
  percent: number
  kind: 'warning' | 'brand' | 'success'
} {
  const count = WORLDBUILDING_DIMENSIONS.filter((dimension) => filledFieldCount(form, dimension) > 0).length
  const percent = Math.round((count / WORLDBUILDING_DIMENSIONS.length) * 100)
  return { filled: count, percent, kind: percent < 40 ? 'warning' : percent < 100 ? 'brand' : 'success' }
}

/** Hour and minute of a save, two digits each. */
export function savedTimeText(date: Date): string {
  return date.toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false })
}
