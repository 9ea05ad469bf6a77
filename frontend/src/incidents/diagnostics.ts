/** The diagnostic report a user can paste into a ticket: incidents plus the backend's log appendix. */
import { apiClient } from '../api/http/clients'
import { isDesktopShell } from '../boot/desktopBridge'
import { codePointLength, pageSessionId, SOURCE_HTTP, type Incident } from './incident'

export interface BackendAppendix {
  generated_at?: string
  backend_release?: string
  backend_build_id?: string
  backend_uptime_seconds?: number
  log_file_env?: string
  log_file_resolved?: string
  log_file_missing?: boolean
  log_truncated?: boolean
  log_tail_line_count?: number
  log_tail_lines?: string[]
  memory_ring_recent?: Record<string, unknown>[]
  fetch_error?: string
  [key: string]: unknown
}

export interface DiagnosticBundle {
  kind: 'vellumor_frontend_diagnostic_bundle'
  bundle_version: 2
  generated_at: string
  app: { name: 'Vellumor'; frontend_version: 'production' }
  environment: { user_agent: string; desktop_shell: boolean; language: string }
  incidents: Incident[]
  backend_appendix?: BackendAppendix
}

export function buildDiagnosticBundle(incidents: readonly Incident[], appendix?: BackendAppendix): DiagnosticBundle {
  const nav = typeof navigator === 'undefined' ? undefined : navigator
  const bundle: DiagnosticBundle = {
    kind: 'vellumor_frontend_diagnostic_bundle',
    bundle_version: 2,
    generated_at: new Date().toISOString(),
    app: { name: 'Vellumor', frontend_version: 'production' },
    environment: { user_agent: nav?.userAgent ?? '', desktop_shell: isDesktopShell(), language: nav?.language ?? '' },
    incidents: [...incidents],
  }
  if (appendix && Object.keys(appendix).length > 0) bundle.backend_appendix = appendix
  return bundle
}

const text = (value: unknown): string => (value === undefined || value === null ? '' : String(value))

function appendixLines(appendix: BackendAppendix): string[] {
  const lines = ['## 后端附录（同日志文件尾部 / 内存环）', '']
  if (appendix.fetch_error !== undefined) {
    lines.push(`拉取后端快照失败：${appendix.fetch_error}`, '')
    return lines
  }
  const tail = appendix.log_tail_lines ?? []
  lines.push(
    `生成(UTC)：${text(appendix.generated_at)}`,
    `版本：${text(appendix.backend_release)} · 构建 ${text(appendix.backend_build_id)} · uptime_s ${text(appendix.backend_uptime_seconds)}`,
    `日志配置路径：${text(appendix.log_file_env)}`,
    `解析路径：${text(appendix.log_file_resolved)}`,
    `文件缺失：${text(appendix.log_file_missing)} · 内容截断标记：${text(appendix.log_truncated)} · 行数：${text(appendix.log_tail_line_count ?? tail.length)}`,
    '',
    '### LOG 尾部',
    '',
    ...tail,
    '',
  )
  const ringEntries = appendix.memory_ring_recent ?? []
  if (ringEntries.length > 0)
    lines.push('### API 内存环（近期）', '', ...ringEntries.map((entry) => JSON.stringify(entry)), '')
  return lines
}

export function buildDiagnosticText(incidents: readonly Incident[], appendix?: BackendAppendix): string {
  const lines = [
    '# Vellumor 诊断（前端事故快照 + 后端日志附录）',
    `生成时间：${new Date().toISOString()}`,
    `会话：${incidents[0]?.meta.session_id ?? pageSessionId()}`,
    '',
  ]
  for (const incident of incidents) {
    lines.push(
      '---',
      `[${incident.source}] ${incident.summary}`,
      `时间：${incident.occurred_at}`,
      `路由：${incident.meta.route_path}`,
    )
    const http = incident.meta.http
    if (incident.source === SOURCE_HTTP && http) {
      lines.push(`HTTP ${http.method || '?'} ${http.url || '?'} → ${http.status ?? '?'} ${http.status_text ?? ''}`)
      if (http.response_body_preview) lines.push('响应节选：', http.response_body_preview)
    }
    lines.push('', '详细：', incident.detail, '')
    if (incident.technical) lines.push('技术细节：', incident.technical, '')
  }
  if (appendix) lines.push(...appendixLines(appendix))
  return (
    lines
      .map((line) => line.replace(/\s+$/, ''))
      .join('\n')
      .replace(/\s+$/, '') + '\n'
  )
}

export const isLongReport = (report: string): boolean => codePointLength(report) > 360

const LOCAL_ONLY_HINT = '；后端快照仅限本机访问。若你从局域网其它机器打开前端，需向运维索要服务器端的 vellumor.log。'

export async function fetchBackendFeedbackAppendix(
  options: { max_lines?: number; ring_limit?: number } = {},
): Promise<BackendAppendix> {
  try {
    const data = await apiClient.get<BackendAppendix>('/system/feedback-log-snapshot', {
      params: { max_lines: options.max_lines ?? 600, ring_limit: options.ring_limit ?? 200 },
      timeout: 60000,
    })
    return data && typeof data === 'object' ? data : {}
  } catch (error) {
    const failure = error as { message?: unknown; response?: { status?: number; data?: unknown } }
    let message = typeof failure?.message === 'string' && failure.message ? failure.message : 'unknown'
    const response = failure?.response
    if (response?.status === 403) message += LOCAL_ONLY_HINT
    else if (response && response.data !== undefined && response.data !== null && response.data !== '') {
      const body = response.data as { detail?: unknown }
      const detail = typeof body === 'object' && body.detail !== undefined ? body.detail : body
      message += '；' + (typeof detail === 'string' ? detail : JSON.stringify(detail))
    }
    return { fetch_error: message.trim() }
  }
}

/** Writes text to the clipboard, falling back to the copy command; answers whether it worked. */
export async function copyText(value: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(value)
    return true
  } catch {
    try {
      const area = document.createElement('textarea')
      area.value = value
      area.setAttribute('readonly', '')
      area.style.position = 'fixed'
      area.style.left = '-9999px'
      area.style.opacity = '0'
      document.body.appendChild(area)
      area.select()
      const copied = document.execCommand('copy')
      area.remove()
      return copied
    } catch {
      return false
    }
  }
}

export function downloadText(fileName: string, content: string, mediaType = 'text/plain;charset=utf-8'): void {
  const url = URL.createObjectURL(new Blob([content], { type: mediaType }))
  const link = document.createElement('a')
  link.href = url
  link.download = fileName
  document.body.appendChild(link)
  link.click()
  link.remove()
  URL.revokeObjectURL(url)
}
