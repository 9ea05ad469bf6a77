import type { CheckoutAnswer } from '../api/worldlineApi'

const STATE_LABELS: Record<string, string> = { storylines: '故事线', plot_arc: '情节弧' }

/**
 * What a checkout changed, in the author's words. A checkout moves the story state only; saying
 * "restored N chapters" made authors believe the text had gone back, so the chapters are named as untouched.
 */
export function describeCheckout(answer: Pick<CheckoutAnswer, 'restored_state'>): string {
  const state = answer.restored_state ?? []
  const parts = state.filter((key) => key in STATE_LABELS).map((key) => STATE_LABELS[key])
  const moved = state.includes('head') ? '当前位置已移到此切片' : ''
  const restored = parts.length ? `${parts.join('、')}已恢复为此切片的状态` : '此切片未记录故事线与情节弧，故事状态未变'
  return `已切换：${[restored, moved].filter(Boolean).join('，')}；章节正文未改动，此后所做的修改仍在。`
}

/** What a hard reset changed: the chapters written after the checkpoint are gone, each kept as a draft. */
export function describeReset(answer: Pick<CheckoutAnswer, 'deleted_chapters'>): string {
  const deleted = answer.deleted_chapters ?? 0
  if (deleted <= 0) return '已回滚到此切片：没有需要删除的章节，章节正文未改动。'
  return `已回滚到此切片：删除了此后写的 ${deleted} 章（正文已存为该章节号下的“hard_reset”历史草稿），其余章节未改动。`
}
