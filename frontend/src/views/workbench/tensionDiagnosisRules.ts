import { needsRetryHint, readableFailureText } from '../../api/http/failureTexts'
import type { TensionSlingshotBody } from '../../api/writerBlockApi'

export type TensionTagType = 'success' | 'warning' | 'error'

/** The tag of a diagnosed tension level: anything but "high" or "medium" is shown as low. */
export function tensionLevelTag(level: string): { label: string; type: TensionTagType } {
  if (level === 'high') return { label: '高张力', type: 'success' }
  if (level === 'medium') return { label: '中等', type: 'warning' }
  return { label: '低张力 ⚠', type: 'error' }
}

/** The request of a diagnosis; a blank problem description is left out. */
export function slingshotBody(slug: string, chapterNumber: number, reason: string): TensionSlingshotBody {
  const trimmed = reason.trim()
  return trimmed
    ? { novel_id: slug, chapter_number: chapterNumber, stuck_reason: trimmed }
    : { novel_id: slug, chapter_number: chapterNumber }
}

/** What a failed diagnosis tells the author: what happened, in Chinese, and what to do. */
export function tensionFailureText(raw: string): string {
  const text = readableFailureText(raw) || '后台没有给出原因'
  return `张力诊断没有完成：${text}${needsRetryHint(text) ? '。可以点「重试」再分析一次；若多次失败，请在「AI 控制台」检查模型设置。' : ''}`
}
