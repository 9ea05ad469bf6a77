import { afterEach, describe, expect, it, vi } from 'vitest'
import { buildDiagnosticBundle, buildDiagnosticText, fetchBackendFeedbackAppendix } from './diagnostics'
import { createIncident } from './incident'
import { resetIncidentCenter } from './incidentCenter'

afterEach(() => {
  vi.unstubAllGlobals()
  resetIncidentCenter()
})

describe('diagnostic report', () => {
  const incident = createIncident('manual', '保存失败', '详细原因')

  it('writes the incident and the appendix sections in order', () => {
    const text = buildDiagnosticText([incident], {
      generated_at: 'g',
      backend_release: 'r',
      backend_build_id: 'b',
      backend_uptime_seconds: 12,
      log_file_env: 'logs/vellumor.log',
      log_file_resolved: '/x/logs/vellumor.log',
      log_file_missing: false,
      log_truncated: true,
      log_tail_lines: ['line one', 'line two'],
      memory_ring_recent: [{ seq: 1, message: 'm' }],
    })
    expect(text.startsWith('# Vellumor 诊断（前端事故快照 + 后端日志附录）\n生成时间：')).toBe(true)
    expect(text).toContain(`---\n[manual] 保存失败\n时间：${incident.occurred_at}\n路由：\n\n详细：\n详细原因\n`)
    expect(text).toContain('版本：r · 构建 b · uptime_s 12\n')
    expect(text).toContain(
      '文件缺失：false · 内容截断标记：true · 行数：2\n\n### LOG 尾部\n\nline one\nline two\n\n### API 内存环（近期）\n\n{"seq":1,"message":"m"}\n',
    )
    expect(text.endsWith('\n')).toBe(true)
    expect(text.endsWith('\n\n')).toBe(false)
  })

  it('keeps only the failure line when the appendix could not be fetched', () => {
    const text = buildDiagnosticText([incident], { fetch_error: 'boom' })
    expect(text.split('## 后端附录（同日志文件尾部 / 内存环）\n\n')[1]).toBe('拉取后端快照失败：boom\n')
  })

  it('bundles the incidents and only a non-empty appendix', () => {
    const bundle = buildDiagnosticBundle([incident], {})
    expect(bundle).toMatchObject({
      kind: 'vellumor_frontend_diagnostic_bundle',
      bundle_version: 2,
      app: { name: 'Vellumor', frontend_version: 'production' },
    })
    expect('backend_appendix' in bundle).toBe(false)
  })

  it('turns a refused appendix into a fetch_error with the local-access hint', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{"detail":"forbidden"}', { status: 403 })),
    )
    const appendix = await fetchBackendFeedbackAppendix()
    expect(appendix.fetch_error).toBe(
      'Request failed with status code 403；后端快照仅限本机访问。若你从局域网其它机器打开前端，需向运维索要服务器端的 vellumor.log。',
    )
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{"detail":"no log"}', { status: 500 })),
    )
    expect((await fetchBackendFeedbackAppendix()).fetch_error).toBe('Request failed with status code 500；no log')
    const url = (vi.mocked(fetch).mock.calls[0] as unknown as [string])[0]
    expect(url).toBe('/api/v1/system/feedback-log-snapshot?max_lines=600&ring_limit=200')
  })
})
