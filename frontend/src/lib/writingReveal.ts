/**
 * The live prose preview's pure rules: the typewriter step, replacement detection, the typing speed and the
 * progress labels against the chapter's target length.
 */

export const REVEAL_TICK_MS = 30
export const REVEAL_STEP_CHARS = 3
export const REVEAL_JUMP_CHARS = 2500

/** The text shown after one tick: up to 3 more characters, or all of it when more than 2500 are waiting. */
export function revealStep(shown: string, target: string): string {
  if (shown.length >= target.length) return shown
  if (target.length - shown.length > REVEAL_JUMP_CHARS) return target
  return target.slice(0, shown.length + REVEAL_STEP_CHARS)
}

/** A new text that does not begin with the first (at most 80) characters of the old one replaces it. */
export function isReplacement(previous: string, next: string): boolean {
  if (!previous) return false
  return !next.startsWith(previous.slice(0, Math.min(80, previous.length)))
}

export interface SpeedBaseline {
  at: number
  length: number
}

/** Characters per second since the baseline, once a second has passed and the text has grown; else null. */
export function typingSpeed(baseline: SpeedBaseline | null, length: number, now: number): number | null {
  if (!baseline) return null
  const seconds = (now - baseline.at) / 1000
  if (seconds < 1 || length <= baseline.length) return null
  return Math.round((length - baseline.length) / seconds)
}

export interface StreamProgress {
  percent: number
  overTarget: boolean
  label: string
}

/** The streaming bar against the target; null without a positive target or without text. */
export function streamingProgress(length: number, target: number, settled: number): StreamProgress | null {
  if (!(target > 0) || length <= 0) return null
  const percent = Math.min(100, Math.round((length / target) * 100))
  const label =
    length <= Math.ceil(target * 1.03)
      ? `${length}/${target}（${percent}%）`
      : `收束中 ${length} 字 → 约 ${target}（已定 ${settled}）`
  return { percent, overTarget: length > target * 1.02, label }
}

/** The idle bar of the settled words; null without a positive target. */
export function idleProgress(settled: number, target: number): StreamProgress | null {
  if (!(target > 0)) return null
  const percent = Math.min(100, Math.round((settled / target) * 100))
  return { percent, overTarget: settled > target * 1.02, label: `${settled}/${target}（${percent}%）` }
}

export type SubstepTone = 'active' | 'plan' | 'prepare' | 'finish' | 'audit' | 'none'

export function substepTone(substep: string): SubstepTone {
  if (substep === 'llm_calling') return 'active'
  if (substep === 'outline_planning' || substep.endsWith('_planning')) return 'plan'
  if (['context_assembly', 'beat_magnification', 'chapter_found'].includes(substep)) return 'prepare'
  if (['persisting', 'continuity_check', 'chapter_persist'].includes(substep)) return 'finish'
  if (substep.startsWith('audit_')) return 'audit'
  return 'none'
}
