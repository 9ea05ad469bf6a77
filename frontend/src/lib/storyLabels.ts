/** Labels of the chapter-writing vocabulary that several views share, and the foreshadow importance scale. */

export type TagType = 'default' | 'info' | 'success' | 'warning' | 'error'

const trimmed = (value: string | null | undefined) => (value ?? '').trim()

function lookup(table: Record<string, string>, value: string | null | undefined): string | undefined {
  const key = trimmed(value)
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined
}

const BEAT_PHASES: Record<string, string> = {
  setup: '铺设',
  pressure: '加压',
  payoff: '兑现',
  reveal: '揭示',
  transition: '转场',
  aftermath: '余波',
  hook: '钩子',
}
const PACING: Record<string, string> = { slow: '慢', medium: '中', fast: '快' }
const QUALITY_DIMENSIONS: Record<string, string> = {
  coherence: '连贯性',
  pacing: '节奏感',
  dialogue: '对话质量',
  description: '描写质量',
  emotion: '情感表达',
  consistency: '一致性',
}
const CHARACTER_TIERS: Record<string, string> = { major: 'T0', normal: 'T1', minor: 'T2' }
const CAST_ROLES: Record<string, string> = {
  pov: '视角位',
  conflict: '冲突位',
  informant: '信息位',
  mirror: '镜像位',
  foreshadow_carrier: '伏笔位',
  support: '支撑位',
  explicit_scene_cast: '明确出场',
  walk_on: '过场人物',
}
const GUARDRAIL_DIMENSIONS: Record<string, string> = {
  language_style: '语言风格',
  character_consistency: '角色一致性',
  plot_density: '情节密度',
  naming: '命名',
  viewpoint: '视角',
  rhythm: '节奏',
}

export const beatPhaseLabel = (value: string | null | undefined) => lookup(BEAT_PHASES, value) ?? trimmed(value)
export const pacingLabel = (value: string | null | undefined) => lookup(PACING, value) ?? (trimmed(value) || '—')
export const qualityDimensionLabel = (value: string | null | undefined) =>
  lookup(QUALITY_DIMENSIONS, value) ?? trimmed(value)
export const characterTierLabel = (value: string | null | undefined) => lookup(CHARACTER_TIERS, value) ?? 'T2'
export const castRoleLabel = (value: string | null | undefined) => lookup(CAST_ROLES, value) ?? '支撑位'
export const guardrailDimensionLabel = (value: string | null | undefined) =>
  lookup(GUARDRAIL_DIMENSIONS, value) ?? trimmed(value)

export const guardrailModeOptions = [
  { label: '建议模式', value: 'advise' },
  { label: '强制模式', value: 'enforce' },
]

const NEW_CHARACTER_ACTIONS: Record<string, { label: string; style: string }> = {
  create_bible_character: { label: '建档', style: 'create' },
  ephemeral: { label: '本章路人', style: 'ephemeral' },
  ignore: { label: '忽略', style: 'ignore' },
}

/** What the cast planner suggests for a newly named character. */
export function newCharacterAction(value: string | null | undefined): { label: string; style: string } {
  const key = trimmed(value)
  return Object.prototype.hasOwnProperty.call(NEW_CHARACTER_ACTIONS, key)
    ? NEW_CHARACTER_ACTIONS[key]!
    : { label: '无动作', style: 'ignore' }
}

const SEVERITIES: Record<string, { label: string; tag: TagType }> = {
  critical: { label: '严重', tag: 'error' },
  error: { label: '严重', tag: 'error' },
  important: { label: '重要', tag: 'warning' },
  warning: { label: '重要', tag: 'warning' },
  minor: { label: '轻微', tag: 'info' },
  info: { label: '轻微', tag: 'info' },
}

/** Severity words of reviews and audits, read without regard to case. */
export function severityLabel(value: string | null | undefined): { label: string; tag: TagType } {
  const key = trimmed(value).toLowerCase()
  if (Object.prototype.hasOwnProperty.call(SEVERITIES, key)) return SEVERITIES[key]!
  return { label: trimmed(value) || '—', tag: 'default' }
}

/** Colour of a 0..1 score: green from 0.75, amber from 0.5, else red. */
export function scoreColor(score: number): string {
  if (score >= 0.75) return '#10b981'
  if (score >= 0.5) return '#f59e0b'
  return '#ef4444'
}

export type ForeshadowImportance = 'critical' | 'high' | 'medium' | 'low'

export interface ForeshadowImportanceInfo {
  value: ForeshadowImportance
  label: string
  order: number
  chipClass: string
  accent: string
  tag: TagType
}

const FORESHADOW_IMPORTANCE: Record<ForeshadowImportance, ForeshadowImportanceInfo> = {
  critical: {
    value: 'critical',
    label: '危急',
    order: 4,
    chipClass: 'vx-chip--danger',
    accent: 'var(--color-danger)',
    tag: 'error',
  },
  high: {
    value: 'high',
    label: '重要',
    order: 3,
    chipClass: 'vx-chip--warning',
    accent: 'var(--color-warning)',
    tag: 'warning',
  },
  medium: {
    value: 'medium',
    label: '一般',
    order: 2,
    chipClass: 'vx-chip--brand',
    accent: 'var(--color-brand)',
    tag: 'info',
  },
  low: {
    value: 'low',
    label: '次要',
    order: 1,
    chipClass: 'vx-chip--muted',
    accent: 'var(--app-border)',
    tag: 'default',
  },
}

/** Any word but the four values counts as "medium". */
export function foreshadowImportance(value: string | null | undefined): ForeshadowImportanceInfo {
  const key = trimmed(value).toLowerCase()
  return Object.prototype.hasOwnProperty.call(FORESHADOW_IMPORTANCE, key)
    ? FORESHADOW_IMPORTANCE[key as ForeshadowImportance]
    : FORESHADOW_IMPORTANCE.medium
}

export const foreshadowImportanceOptions = (['critical', 'high', 'medium', 'low'] as const).map((value) => ({
  label: FORESHADOW_IMPORTANCE[value].label,
  value,
}))

/** Sorts entries by importance, highest first. */
export function compareForeshadowImportance(left: string | null | undefined, right: string | null | undefined): number {
  return foreshadowImportance(right).order - foreshadowImportance(left).order
}
