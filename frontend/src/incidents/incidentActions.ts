/** What the notification buttons do: copy or download the diagnostic report of one incident, or the ring. */
import {
  buildDiagnosticBundle,
  buildDiagnosticText,
  copyText,
  downloadText,
  fetchBackendFeedbackAppendix,
  isLongReport,
} from './diagnostics'
import { isLongText, type Incident } from './incident'
import { recentIncidents } from './incidentCenter'

export interface Notice {
  success(title: string, content: string, duration: number): void
  error(title: string, content: string, duration: number): void
}

export async function copyOrDownloadDiagnostic(incident: Incident, notice: Notice): Promise<void> {
  const appendix = await fetchBackendFeedbackAppendix({ max_lines: 700, ring_limit: 200 })
  const report = buildDiagnosticText([incident], appendix)
  const bundle = buildDiagnosticBundle([incident], appendix)
  const combined = `${report}\n===== JSON =====\n${JSON.stringify(bundle, null, 2)}`
  if (isLongText(incident.detail) || isLongReport(report)) {
    downloadText(`vellumor-incident-${incident.occurred_at.slice(0, 19).replaceAll(':', '-')}.txt`, combined)
    await copyText(incident.summary)
    notice.success('已下载完整日志', '若浏览器允许，摘要已写入剪贴板，便于粘贴工单标题。', 3800)
    return
  }
  if (await copyText(combined)) notice.success('复制成功', '诊断文本（含后端附录）已在剪贴板。', 2600)
  else notice.error('复制失败', '请改用下载文件。', 2600)
}

export async function copyDiagnosticJson(incident: Incident, notice: Notice): Promise<void> {
  const appendix = await fetchBackendFeedbackAppendix({ max_lines: 700, ring_limit: 200 })
  const copied = await copyText(JSON.stringify(buildDiagnosticBundle([incident], appendix), null, 2))
  if (copied) notice.success('JSON 报告已复制', '', 2000)
  else notice.error('复制失败', '', 2000)
}

export async function exportRecentBundle(): Promise<void> {
  const appendix = await fetchBackendFeedbackAppendix({ max_lines: 900, ring_limit: 300 })
  const bundle = buildDiagnosticBundle(recentIncidents(), appendix)
  downloadText(
    `vellumor-diagnostic-${new Date().toISOString().replaceAll(':', '-')}.json`,
    JSON.stringify(bundle, null, 2),
    'application/json;charset=utf-8',
  )
}
