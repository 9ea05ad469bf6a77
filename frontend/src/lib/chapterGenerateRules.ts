/** Pure rules of the desk's generation dialog: the default outline, the chapter options and the context preview. */

export const OUTLINE_CONTINUATION = '承接前情，推进主线与人物节拍；保持人设与叙事节奏一致。'

/** The outline a new dialog starts with: "{label}：{title}", an empty line and the continuation line. */
export const defaultGenerationOutline = (label: string, title: string): string =>
  `${label}：${title}\n\n${OUTLINE_CONTINUATION}`

/** What a run or a preview sends when the outline field is blank. */
export const fallbackOutline = (label: string): string => `${label}：承接前情，推进主线`

/** The outline sent: the field when not blank, else the fallback. */
export const outlineOrFallback = (outline: string, label: string): string =>
  outline.trim() ? outline : fallbackOutline(label)

/** "{label} · {first 22 characters of the title}", or the label alone for an untitled chapter. */
export function chapterOptionLabel(label: string, title: string | null | undefined): string {
  const text = (title ?? '').trim()
  return text ? `${label} · ${Array.from(text).slice(0, 22).join('')}` : label
}

/** The token counts of a context retrieval; a missing count reads 0. */
export interface ContextTokenUsage {
  layer1: number
  layer2: number
  layer3: number
  total: number
  limit: number
}

const whole = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0)

export function tokenUsageOf(answer: Record<string, unknown> | null | undefined): ContextTokenUsage {
  const usage = (answer?.token_usage ?? {}) as Record<string, unknown>
  return {
    layer1: whole(usage.layer1),
    layer2: whole(usage.layer2),
    layer3: whole(usage.layer3),
    total: whole(usage.total),
    limit: whole(usage.limit),
  }
}

/** The layer's text of a retrieval answer, "" when absent. */
export function layerContent(
  answer: Record<string, unknown> | null | undefined,
  layer: 'layer1' | 'layer2' | 'layer3',
): string {
  const value = (answer?.[layer] as Record<string, unknown> | undefined)?.content
  return typeof value === 'string' ? value : ''
}

/** The four tags over the preview. */
export const previewTags = (usage: ContextTokenUsage): string[] => [
  `L1 核心 ${usage.layer1} tok`,
  `L2 检索 ${usage.layer2} tok`,
  `L3 近期 ${usage.layer3} tok`,
  `合计 ${usage.total} / ${usage.limit}`,
]

/** The bar of total over limit: capped at 100 %, a warning above 90 %; none without a limit. */
export function previewBar(usage: ContextTokenUsage): { percent: number; warning: boolean } | null {
  if (usage.limit <= 0) return null
  const percent = Math.min(100, Math.round((usage.total / usage.limit) * 1000) / 10)
  return { percent, warning: percent > 90 }
}

/** The tooltip of a disabled generation button, or "" when it is enabled. */
export function generateButtonTooltip(options: { readOnly: boolean; running: boolean; regenerate: boolean }): string {
  if (options.readOnly) return options.regenerate ? '托管运行中不可重新生成' : '托管运行中不可手动生成'
  if (options.running) return options.regenerate ? 'Autopilot 运行时禁用' : 'Autopilot 运行时禁用手动生成'
  return ''
}
