/**
 * Where failures become incidents: a ring of the latest 30, a dedupe table so one fault shows one notification
 * per 4.5 s, and a 520 ms batch that folds bursts of HTTP failures into a single aggregate notification.
 * Nothing here throws into the caller that reported.
 */
import type { HttpError } from '../api/http/httpClient'
import {
  aggregateDedupeKey,
  buildAggregateIncident,
  createIncident,
  dedupeKey,
  SOURCE_HTTP,
  type HttpRecord,
  type Incident,
} from './incident'
import { chineseErrorText } from '../api/http/errorTexts'
import { apiErrorRawDetail, extractApiErrorMessage } from '../api/http/errors'

export const RING_SIZE = 30
export const DEDUPE_WINDOW_MS = 4500
export const HTTP_BATCH_MS = 520
const PREVIEW_LIMIT = 4000

/** Shows notifications; set by the root component once the notification service exists. */
export interface IncidentPresenter {
  showSingle(incident: Incident): void
  showAggregate(aggregate: Incident, failures: readonly Incident[]): void
}

const ring: Incident[] = []
const lastShown = new Map<string, number>()
let pending: Incident[] = []
let batchTimer: ReturnType<typeof setTimeout> | undefined
let presenter: IncidentPresenter | undefined

export function setIncidentPresenter(next: IncidentPresenter | undefined): void {
  presenter = next
}

export function recentIncidents(): Incident[] {
  return [...ring]
}

/** Test hook: forgets every incident, key and pending batch. */
export function resetIncidentCenter(): void {
  ring.length = 0
  lastShown.clear()
  pending = []
  if (batchTimer !== undefined) clearTimeout(batchTimer)
  batchTimer = undefined
}

function remember(incident: Incident): void {
  ring.unshift(incident)
  if (ring.length > RING_SIZE) ring.length = RING_SIZE
}

/** True when the key was shown less than the window ago; a suppressed duplicate keeps the older time. */
function isDuplicate(key: string): boolean {
  const now = Date.now()
  const shownAt = lastShown.get(key)
  if (shownAt !== undefined && now - shownAt < DEDUPE_WINDOW_MS) return true
  lastShown.set(key, now)
  return false
}

function safely(action: () => void): void {
  try {
    action()
  } catch (error) {
    console.error('[incident] 通知展示失败', error)
  }
}

function flushBatch(): void {
  batchTimer = undefined
  const failures = pending
  pending = []
  if (failures.length === 0) return
  if (failures.length === 1) {
    const only = failures[0] as Incident
    if (!isDuplicate(dedupeKey(only))) safely(() => presenter?.showSingle(only))
    return
  }
  const aggregate = buildAggregateIncident(failures)
  if (!isDuplicate(aggregateDedupeKey(failures))) safely(() => presenter?.showAggregate(aggregate, failures))
}

export function reportIncident(incident: Incident): void {
  remember(incident)
  if (incident.source === SOURCE_HTTP) {
    pending.push(incident)
    if (batchTimer !== undefined) clearTimeout(batchTimer)
    batchTimer = setTimeout(flushBatch, HTTP_BATCH_MS)
    return
  }
  if (!isDuplicate(dedupeKey(incident))) safely(() => presenter?.showSingle(incident))
}

const REPORTED = Symbol.for('vellumor.incident.reported')

export function markReported(error: unknown): void {
  if (!error || typeof error !== 'object') return
  try {
    Object.defineProperty(error, REPORTED, { value: true, enumerable: false })
  } catch {
    try {
      ;(error as Record<PropertyKey, unknown>)[REPORTED] = true
    } catch {
      // A frozen value cannot be marked; a second report is the only cost.
    }
  }
}

export function isReported(error: unknown): boolean {
  return !!error && typeof error === 'object' && (error as Record<PropertyKey, unknown>)[REPORTED] === true
}

export function previewBody(body: unknown): string | undefined {
  if (body === undefined || body === null || body === '') return undefined
  let text: string
  try {
    text = typeof body === 'string' ? body : (JSON.stringify(body, null, 2) ?? String(body))
  } catch {
    return '[不可序列化的响应体]'
  }
  if (!text) return undefined
  return text.length > PREVIEW_LIMIT ? `${text.slice(0, PREVIEW_LIMIT)}… (${text.length} chars)` : text
}

// What the HTTP client's error codes mean, for the author who opens the details.
const CLIENT_CODE_TEXTS: Record<string, string> = {
  ERR_BAD_RESPONSE: '后台处理出错',
  ERR_BAD_REQUEST: '请求未被后台接受',
  ERR_NETWORK: '无法连接后台服务',
  ECONNABORTED: '请求超时',
  ERR_CANCELED: '请求已取消',
}

/** The HTTP part of an incident's detail, in the author's words: what the client saw and its code explained. */
export function httpLayerBlock(message: string, code: string | undefined, status: number | undefined): string {
  const said = chineseErrorText(message, status) || '（无）'
  const codeText = code ? `${code}（${CLIENT_CODE_TEXTS[code] ?? '其他错误'}）` : '（无）'
  return `—— 接口层 ——\nmessage: ${said}\ncode: ${codeText}`
}

export function buildHttpIncident(summary: string, error: unknown): Incident {
  const clientError = error as Partial<HttpError> | undefined
  const config = clientError?.config
  const response = clientError?.response
  const method = (config?.method ?? 'GET').toUpperCase()
  const url = config?.url ?? ''
  const record: HttpRecord = { method, url, base_url: config?.baseURL, code: clientError?.code }
  if (response) {
    record.status = response.status
    record.status_text = response.statusText
  }
  const preview = previewBody(response?.data)
  if (preview !== undefined) record.response_body_preview = preview
  // The notification shows what the backend said (model failures in the author's words), not the client's
  // "Request failed with status code …"; the raw text stays in the technical part.
  const said = extractApiErrorMessage(error)
  const incident = createIncident(SOURCE_HTTP, summary, error, said ? { detailOverride: said } : {})
  const raw = apiErrorRawDetail(error)
  if (raw) incident.technical = [raw, incident.technical].filter(Boolean).join('\n\n')
  const message = clientError?.message ?? String(error)
  incident.detail += `\n\n${httpLayerBlock(message, clientError?.code, response?.status)}\n${method} ${url}`
  // The client's own English stays for support, in the technical part.
  if (message && !incident.technical?.includes(message))
    incident.technical = [incident.technical, `接口客户端原文：${message}`].filter(Boolean).join('\n\n')
  if (typeof config?.baseURL === 'string' && config.baseURL.trim()) incident.meta.api_base_url = config.baseURL
  incident.meta.http = record
  return incident
}

export function reportHttpFailure(summary: string, error: unknown): void {
  try {
    const incident = buildHttpIncident(summary, error)
    markReported(error)
    reportIncident(incident)
  } catch (failure) {
    console.error('[incident] 无法记录接口失败', failure)
  }
}

export function reportManualIncident(summary: string, detail?: string, extra: Record<string, unknown> = {}): void {
  try {
    reportIncident(createIncident('manual', summary, detail ?? summary, { meta: { extra } }))
  } catch (failure) {
    console.error('[incident] 无法记录事故', failure)
  }
}

export function reportPromiseRejection(reason: unknown): void {
  if (isReported(reason)) return
  try {
    const reasonType =
      reason === null
        ? 'null'
        : typeof reason === 'object'
          ? (reason as object).constructor?.name || 'object'
          : typeof reason
    reportIncident(
      createIncident('promise', '未处理的 Promise 拒绝', reason ?? '(empty reason)', {
        meta: { promise: { reason_type: reasonType } },
      }),
    )
  } catch (failure) {
    console.error('[incident] 无法记录未处理的拒绝', failure)
  }
}

export function installRejectionReporter(target: Window = window): void {
  target.addEventListener('unhandledrejection', (event) => reportPromiseRejection(event.reason))
}
