/**
 * The chapter audit's own verdict (its anti-AI scan) as the desk shows it beside the guardrail's, with the
 * scan's suggestions. Only real suggestions are listed; a verdict without any says what to do instead.
 */

export interface AuditVerdict {
  label: string
  type: 'success' | 'warning' | 'error' | 'default'
  suggestions: string[]
  hint: string
}

const text = (value: unknown) => (typeof value === 'string' ? value.trim() : '')

export function auditVerdict(audit: Record<string, unknown> | null | undefined): AuditVerdict | null {
  const antiAi = audit?.anti_ai as Record<string, unknown> | null | undefined
  if (!antiAi || typeof antiAi !== 'object') return null
  const assessment = text(antiAi.assessment)
  if (!assessment) return null
  const score =
    typeof antiAi.severity_score === 'number' && Number.isFinite(antiAi.severity_score) ? antiAi.severity_score : null
  const type =
    assessment === '严重'
      ? 'error'
      : assessment === '中等'
        ? 'warning'
        : assessment === '轻微' || assessment === '良好'
          ? 'success'
          : 'default'
  const suggestions = (Array.isArray(antiAi.suggestions) ? antiAi.suggestions : []).map(text).filter(Boolean)
  const flagged = type === 'error' || type === 'warning'
  return {
    label: `审计 AI味${assessment}${score === null ? '' : ` · ${score}`}`,
    type,
    suggestions,
    hint: flagged && suggestions.length === 0 ? '审计未给出具体建议：请在「护栏详情」中对照命中的句段修改。' : '',
  }
}
