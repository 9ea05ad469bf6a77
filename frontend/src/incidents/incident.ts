/** The incident record and the pure rules around it: ids, detail text, dedupe keys, labels, long details. */
import { readableFailure, readableFailureText } from '../api/http/failureTexts'

export const SOURCE_COMPONENT = 'vue'
export const SOURCE_HTTP = 'http'
export type IncidentSource = typeof SOURCE_COMPONENT | 'promise' | typeof SOURCE_HTTP | 'manual'
export type IncidentSeverity = 'error' | 'warning'

export interface HttpRecord {
  method: string
  url: string
  base_url?: string
  status?: number
  status_text?: string
  response_body_preview?: string
  code?: string
}

export interface IncidentMeta {
  session_id: string
  route_path: string
  extra: Record<string, unknown>
  api_base_url?: string
  http?: HttpRecord
  vue?: { component_name: string; lifecycle: string }
  promise?: { reason_type: string }
  [key: string]: unknown
}

export interface Incident {
  id: string
  occurred_at: string
  source: IncidentSource
  severity: IncidentSeverity
  summary: string
  /** What the notification shows: the failure's message in the author's words, never a stack trace. */
  detail: string
  /** The technical text (a JavaScript stack, a provider's raw answer): only in the diagnostics package. */
  technical?: string
  meta: IncidentMeta
}

export interface IncidentOptions {
  severity?: IncidentSeverity
  summary?: string
  detailOverride?: string
  meta?: Partial<IncidentMeta>
}

function randomUuid(): string | undefined {
  const source = globalThis.crypto as Crypto | undefined
  return typeof source?.randomUUID === 'function' ? source.randomUUID() : undefined
}

export function newIncidentId(): string {
  return randomUuid() ?? `id-${Date.now()}-${Math.random().toString(36).slice(2, 9).padEnd(7, '0')}`
}

let sessionId: string | undefined
export function pageSessionId(): string {
  sessionId ??= randomUuid() ?? `s-${Date.now()}`
  return sessionId
}

export function currentRoutePath(): string {
  try {
    return typeof window === 'undefined' ? '' : window.location.pathname + window.location.search
  } catch {
    return ''
  }
}

export function detailOf(value: unknown): string {
  if (value instanceof Error) return readableFailureText(value.message || value.name)
  if (typeof value === 'string') return readableFailureText(value)
  try {
    const json = JSON.stringify(value, null, 2)
    return json === undefined ? String(value) : json
  } catch {
    return String(value)
  }
}

/** The technical text behind a value: a stack trace, or the raw text a readable message replaced; else undefined. */
export function technicalOf(value: unknown): string | undefined {
  if (value instanceof Error) return value.stack || value.message || undefined
  if (typeof value === 'string') return readableFailure(value).raw || undefined
  return undefined
}

export function createIncident(
  source: IncidentSource,
  summary: string,
  value: unknown,
  options: IncidentOptions = {},
): Incident {
  const base: IncidentMeta = { session_id: pageSessionId(), route_path: currentRoutePath(), extra: {} }
  const incident: Incident = {
    id: newIncidentId(),
    occurred_at: new Date().toISOString(),
    source,
    severity: options.severity ?? 'error',
    summary: options.summary ?? summary,
    detail: options.detailOverride ?? detailOf(value),
    meta: { ...base, ...options.meta } as IncidentMeta,
  }
  const technical = technicalOf(value)
  if (technical && technical !== incident.detail) incident.technical = technical
  return incident
}

export const codePointLength = (text: string): number => Array.from(text).length

export function cutCodePoints(text: string, limit: number, keep = limit): string {
  const points = Array.from(text)
  return points.length > limit ? points.slice(0, keep).join('') + '…' : text
}

export const LONG_DETAIL = 360
export const isLongText = (text: string): boolean => codePointLength(text) > LONG_DETAIL

export function dedupeKey(incident: Incident): string {
  const http = incident.meta.http
  return [
    incident.source,
    incident.summary.slice(0, 160),
    http?.method ?? '',
    http?.status ?? '',
    http?.url ?? '',
    incident.detail.slice(0, 96),
  ].join(':')
}

export function aggregateDedupeKey(failures: readonly Incident[]): string {
  const pairs = [
    ...new Set(failures.map((item) => `${item.meta.http?.method ?? ''}:${item.meta.http?.url ?? ''}`)),
  ].sort()
  return `${SOURCE_HTTP}:aggregate:${failures.length}:${distinctStatuses(failures).join(',')}:${pairs.join('|').slice(0, 240)}`
}

export function distinctStatuses(failures: readonly Incident[]): number[] {
  const statuses: number[] = []
  for (const item of failures) {
    const status = item.meta.http?.status
    if (typeof status === 'number' && !statuses.includes(status)) statuses.push(status)
  }
  return statuses
}

/** "GET /path?query", shortened for a notification line. */
export function failureLabel(incident: Incident): string {
  const method = (incident.meta.http?.method || 'GET').toUpperCase()
  let url = incident.meta.http?.url ?? ''
  if (url.startsWith('http')) {
    try {
      const parsed = new URL(url)
      url = parsed.pathname + parsed.search
    } catch {
      // Keep the text as it came.
    }
  }
  if (url.length > 76) url = url.slice(0, 74) + '…'
  return `${method} ${url}`.trim()
}

export function buildAggregateIncident(failures: readonly Incident[]): Incident {
  const statuses = distinctStatuses(failures).map(String)
  const shown = statuses.length === 0 ? '?' : statuses.length === 1 ? statuses[0] : [...statuses].sort().join(' / ')
  const first = failures[0]
  const lastHttp = [...failures].reverse().find((item) => item.meta.http)?.meta.http
  return {
    id: newIncidentId(),
    occurred_at: new Date().toISOString(),
    source: SOURCE_HTTP,
    severity: 'error',
    summary: `${failures.length} 个并行请求失败（HTTP ${shown}）`,
    detail: failures.map((item, index) => `── #${index + 1} ${failureLabel(item)} ──\n${item.detail}`).join('\n\n'),
    meta: {
      session_id: first?.meta.session_id ?? pageSessionId(),
      route_path: first?.meta.route_path ?? currentRoutePath(),
      http: lastHttp ?? { method: '?', url: `(共 ${failures.length} 笔)` },
      extra: { aggregated: true, aggregated_from: failures.length, statuses: distinctStatuses(failures) },
    },
  }
}
