/** Pure rules of the full-page chapter view: the route's chapter number, review status mapping, text figures,
 * neighbouring chapters and the autosave timer. */

/** The route's `id` as a chapter number, or null when it is not a whole number above 0. */
export function parseChapterNumber(id: unknown): number | null {
  const text = Array.isArray(id) ? id[0] : id
  if (typeof text !== 'string' || !/^\s*\d+\s*$/.test(text)) return null
  const number = Number(text)
  return Number.isSafeInteger(number) && number > 0 ? number : null
}

export type ReviewViewStatus = 'pending' | 'ok' | 'revise'

export const REVIEW_STATUS_LABELS: Record<ReviewViewStatus, string> = {
  pending: '待阅',
  ok: '已定稿',
  revise: '需修订',
}

/** The stored status as the view shows it: "draft" → pending, "approved" → ok, "reviewed" → revise, else pending. */
export function reviewStatusFromServer(stored: unknown): ReviewViewStatus {
  if (stored === 'approved') return 'ok'
  if (stored === 'reviewed') return 'revise'
  return 'pending'
}

/** The view's status as the server stores it; anything else is "draft". */
export function reviewStatusToServer(status: unknown): 'draft' | 'approved' | 'reviewed' {
  if (status === 'ok') return 'approved'
  if (status === 'revise') return 'reviewed'
  return 'draft'
}

/** Characters that are not whitespace. */
export function countCharacters(text: string): number {
  let count = 0
  for (const char of text) if (!/\s/u.test(char)) count += 1
  return count
}

/** Lines of the text; 0 when it is empty. */
export function countLines(text: string): number {
  return text === '' ? 0 : text.split('\n').length
}

/** Blocks separated by blank lines that hold something. */
export function countParagraphs(text: string): number {
  return text.split(/\n\s*\n/).filter((block) => block.trim() !== '').length
}

/** The neighbours of `current` in the ascending list of chapter numbers; none at the ends or when it is absent. */
export function chapterNeighbours(
  numbers: readonly number[],
  current: number,
): { previous: number | null; next: number | null } {
  const sorted = [...numbers].sort((a, b) => a - b)
  const index = sorted.indexOf(current)
  if (index < 0) return { previous: null, next: null }
  return { previous: sorted[index - 1] ?? null, next: sorted[index + 1] ?? null }
}

/** A ratio of 0..1 as a percentage with one decimal: 0.3456 → "34.6%". */
export function percentText(ratio: unknown): string {
  const value = typeof ratio === 'number' && Number.isFinite(ratio) ? ratio : 0
  return `${(value * 100).toFixed(1)}%`
}

/** Time of day in the zh-CN locale, 24-hour; "—" without a time. */
export function timeOfDay(at: Date | null | undefined): string {
  if (!at || Number.isNaN(at.getTime())) return '—'
  return at.toLocaleTimeString('zh-CN', { hour12: false })
}

/** Date and time in the zh-CN locale, 24-hour; "—" when the text is no time. */
export function dateTimeText(stamp: unknown): string {
  if (typeof stamp !== 'string' || stamp === '') return '—'
  const at = new Date(stamp)
  return Number.isNaN(at.getTime()) ? '—' : at.toLocaleString('zh-CN', { hour12: false })
}

export interface AutosaveTimerOptions {
  /** Waiting time after the last change. @default 30000 */
  delayMs?: number
  setTimer?: (run: () => void, ms: number) => unknown
  clearTimer?: (handle: unknown) => void
}

/** The autosave timer: every change restarts the wait; `flush` saves a pending change at once; `cancel` drops it. */
export function createAutosaveTimer(save: () => void | Promise<void>, options: AutosaveTimerOptions = {}) {
  const {
    delayMs = 30000,
    setTimer = (run, ms) => setTimeout(run, ms),
    clearTimer = (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  } = options
  let handle: unknown = null
  function cancel(): void {
    if (handle !== null) clearTimer(handle)
    handle = null
  }
  return {
    /** A change was made: wait `delayMs` from now. */
    changed(): void {
      cancel()
      handle = setTimer(() => {
        handle = null
        void save()
      }, delayMs)
    },
    cancel,
    /** Saves now when a change is waiting; resolves once that save ended. */
    async flush(): Promise<void> {
      if (handle === null) return
      cancel()
      await save()
    },
    pending: (): boolean => handle !== null,
  }
}
