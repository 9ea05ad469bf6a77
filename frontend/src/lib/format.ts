/** Number and time texts of the library and the workbench. */

/**
 * A count as every figure of the product shows it (a book's words in the library, the top bar and the cockpit,
 * the library's totals): exact with separators below ten thousand, else in 万 to one decimal.
 */
export function formatStatNumber(count: number): string {
  const value = Number.isFinite(count) ? Math.max(0, Math.trunc(count)) : 0
  return value >= 10000 ? `${(value / 10000).toFixed(1)}万` : value.toLocaleString('zh-CN')
}

/** A length with its unit, in the same form. */
export const formatWordCount = (count: number): string => `${formatStatNumber(count)}字`

const MINUTE = 60_000
const HOUR = 60 * MINUTE
const DAY = 24 * HOUR

export function formatUpdatedAgo(time: Date | number | null | undefined, now = Date.now()): string {
  if (time === null || time === undefined) return '未更新'
  const at = typeof time === 'number' ? time : time.getTime()
  const elapsed = now - at
  if (elapsed < MINUTE) return '刚刚'
  if (elapsed < HOUR) return `${Math.floor(elapsed / MINUTE)}分钟前`
  if (elapsed < DAY) return `${Math.floor(elapsed / HOUR)}小时前`
  return new Date(at).toLocaleString('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' })
}

/** "今天", "昨天", "{n}天前", then a short date; "—" when there is no time. */
export function formatRelativeDay(iso: string | undefined, now = Date.now()): string {
  if (!iso) return '—'
  const at = new Date(iso).getTime()
  if (Number.isNaN(at)) return '—'
  const days = Math.floor((now - at) / DAY)
  if (days <= 0) return '今天'
  if (days === 1) return '昨天'
  if (days < 7) return `${days}天前`
  return new Date(at).toLocaleDateString('zh-CN', { month: 'short', day: 'numeric' })
}

export const formatPercent = (fraction: number): string => `${(fraction * 100).toFixed(1)}%`
