/** What the anti-machine-prose dashboard derives from the answers it reads; pure, so tables can test it. */
import type { AntiAiHit, AntiAiScanResult, AntiAiStats } from '../api/antiAiApi'
import { isHttpError } from '../api/http/errors'

export interface DefenceLayer {
  key: 'L1' | 'L2' | 'L3' | 'L4' | 'L5' | 'L6' | 'L7'
  name: string
  description: string
  color: string
}

export const DEFENCE_LAYERS: readonly DefenceLayer[] = [
  { key: 'L1', name: 'L1 正向行为映射', description: '将否定指令转为确定性的动作映射', color: '#6366f1' },
  { key: 'L2', name: 'L2 核心协议 P1-P5', description: '五大写作法则：密度/感官/差异/节奏/衔接', color: '#8b5cf6' },
  { key: 'L3', name: 'L3 场景化白名单', description: '不同场景的差异化模式豁免', color: '#a855f7' },
  { key: 'L4', name: 'L4 角色状态向量', description: '声线指纹/紧张习惯/反应模式/信息边界', color: '#d946ef' },
  { key: 'L5', name: 'L5 上下文配额', description: '洋葱模型配额分配，T0 永不压缩', color: '#ec4899' },
  { key: 'L6', name: 'L6 Token 级拦截', description: 'AC自动机流式扫描 + Logit Bias 抑制', color: '#f43f5e' },
  { key: 'L7', name: 'L7 章后审计', description: '35+模式检测 + 指标趋势 + 自适应学习', color: '#ef4444' },
]

/** Whether a layer runs: L1 and L2 always; L3 with at least one scene; L4 to L7 when reported "active". */
export function isLayerActive(key: DefenceLayer['key'], stats: AntiAiStats | null | undefined): boolean {
  if (key === 'L1' || key === 'L2') return true
  const layers = stats?.layers ?? {}
  switch (key) {
    case 'L3':
      return (layers.L3_allowlist_scenes ?? 0) > 0
    case 'L4':
      return layers.L4_state_vector === 'active'
    case 'L5':
      return layers.L5_context_quota === 'active'
    case 'L6':
      return layers.L6_token_guard === 'active'
    default:
      return layers.L7_audit === 'active'
  }
}

const ASSESSMENT_COLORS: Record<string, string> = {
  纯净: '#22c55e',
  轻微: '#84cc16',
  中等: '#f59e0b',
  严重: '#dc2626',
}

/** The colour of a grade word; "未检测" and unknown words are grey. */
export function assessmentColor(assessment: string | null | undefined): string {
  return (assessment && ASSESSMENT_COLORS[assessment]) || '#6b7280'
}

const SCENE_NAMES: Record<string, string> = {
  default: '默认',
  battle: '战斗',
  suspense: '悬疑',
  horror: '恐怖',
  confession: '告白',
  revelation: '揭秘/反转',
}

/** The Chinese name of a known scene type, else the key itself. */
export function sceneName(sceneType: string): string {
  return SCENE_NAMES[sceneType] ?? sceneType
}

export type SeverityTagType = 'error' | 'warning' | 'info' | 'default'

export function severityTagType(severity: string): SeverityTagType {
  if (severity === 'critical') return 'error'
  if (severity === 'warning' || severity === 'info') return severity
  return 'default'
}

/** The left border a hit row carries: red for critical, amber for warnings, none otherwise. */
export function hitBorderColor(severity: string): string | undefined {
  if (severity === 'critical') return '#dc2626'
  if (severity === 'warning') return '#f59e0b'
  return undefined
}

export interface DistributionBar {
  category: string
  count: number
  percent: number
}

/** One bar per category, its width the category's share of all hits in percent (0 without hits). */
export function distributionBars(
  distribution: Record<string, number> | null | undefined,
  totalHits: number,
): DistributionBar[] {
  return Object.entries(distribution ?? {}).map(([category, count]) => ({
    category,
    count,
    percent: totalHits > 0 ? (count / totalHits) * 100 : 0,
  }))
}

export const MAX_LISTED_HITS = 30

/** The hits listed (at most 30) and how many more there are. */
export function listedHits(hits: AntiAiHit[] | null | undefined): { shown: AntiAiHit[]; more: number } {
  const all = hits ?? []
  return { shown: all.slice(0, MAX_LISTED_HITS), more: Math.max(all.length - MAX_LISTED_HITS, 0) }
}

/** The three figures of a scan: "严重", "警告" (warning hits only) and "总命中". */
export function scanFigures(result: AntiAiScanResult): { label: string; value: number }[] {
  return [
    { label: '严重', value: result.critical_hits },
    { label: '警告', value: result.warning_hits },
    { label: '总命中', value: result.total_hits },
  ]
}

/** What a failed scan tells the author, in Chinese, with what to do next. */
export function scanFailureText(error: unknown): string {
  if (isHttpError(error)) {
    if (error.status === 422) return '扫描失败：文本为空或超过 200000 字，请调整后重试'
    const body = (error.body && typeof error.body === 'object' ? error.body : {}) as {
      detail?: unknown
      message?: unknown
    }
    const detail = typeof body.detail === 'string' ? body.detail : typeof body.message === 'string' ? body.message : ''
    return `扫描失败：后端返回 ${error.status}${detail ? `（${detail}）` : ''}，请稍后重试`
  }
  return '扫描失败：无法连接后端，请确认后端已启动后重试'
}
