/** Following a background bible generation to its end: the start answer is only "started", the status route tells how it ended. */
import type { BibleGenerationStatus } from '../../../api/bibleApi'
import { readableFailureText } from '../../../api/http/failureTexts'

export const BIBLE_GENERATION_STARTED = '正在后台生成 Bible，完成后自动刷新'
export const BIBLE_GENERATION_DONE = 'Bible 已生成'
export const BIBLE_GENERATION_FAILED = 'Bible 生成失败：'
export const BIBLE_GENERATION_LOST = 'Bible 生成状态无法读取，请稍后刷新查看结果'

export interface BibleGenerationOutcome {
  ok: boolean
  /** What the author reads when it failed. */
  message: string
}

export interface BibleGenerationWatch {
  status: () => Promise<BibleGenerationStatus>
  wait: (ms: number) => Promise<void>
  /** Polls at most this many times (default: 20 minutes at the interval). */
  maxPolls?: number
  intervalMs?: number
  /** Stops following (the panel closed or changed books); the outcome is then undefined. */
  stopped?: () => boolean
}

/** Polls the status until the generation is no longer running; undefined when stopped first. */
export async function followBibleGeneration(watch: BibleGenerationWatch): Promise<BibleGenerationOutcome | undefined> {
  const interval = watch.intervalMs ?? 1500
  const maxPolls = watch.maxPolls ?? Math.ceil((20 * 60 * 1000) / interval)
  let failedReads = 0
  for (let poll = 0; poll < maxPolls; poll++) {
    await watch.wait(interval)
    if (watch.stopped?.()) return undefined
    let status: BibleGenerationStatus
    try {
      status = await watch.status()
      failedReads = 0
    } catch {
      // A missed poll is not the generation's failure; several in a row are.
      if (++failedReads >= 5) return { ok: false, message: BIBLE_GENERATION_LOST }
      continue
    }
    if (status.generating) continue
    const error = typeof status.error === 'string' ? status.error.trim() : ''
    if (error) return { ok: false, message: BIBLE_GENERATION_FAILED + readableFailureText(error) }
    return { ok: true, message: BIBLE_GENERATION_DONE }
  }
  return { ok: false, message: BIBLE_GENERATION_LOST }
}
