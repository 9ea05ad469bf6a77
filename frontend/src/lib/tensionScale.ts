/**
 * A chapter's tension on the one scale the store keeps, 0..100, wherever it is shown: the cockpit, the chart, the
 * desk and the rail. A chapter that was never scored has no figure at all; it is never shown as a low or middle one.
 */

export interface TensionBand {
  label: string
  color: string
}

/** The score 0..100, or null when the chapter was not scored (no value, not a number, or the store's −1 mark). */
export function tensionScore(value: unknown): number | null {
  const score = typeof value === 'string' && value.trim() !== '' ? Number(value) : value
  if (typeof score !== 'number' || !Number.isFinite(score) || score < 0) return null
  return Math.min(100, score)
}

export function tensionBand(score: number): TensionBand {
  if (score >= 80) return { label: '🔥 高潮', color: '#d03050' }
  if (score >= 60) return { label: '⚡ 冲突', color: '#f0a020' }
  if (score >= 40) return { label: '🌊 暗流', color: '#18a058' }
  return { label: '💤 平缓', color: '#36ad6a' }
}

/** "62/100", or "未评分" for a chapter that was not scored. */
export function tensionText(value: unknown): string {
  const score = tensionScore(value)
  return score === null ? '未评分' : `${Math.round(score)}/100`
}

/** The width of a tension bar in percent: the score itself, 0 when not scored. */
export function tensionBarPercent(value: unknown): number {
  return tensionScore(value) ?? 0
}
