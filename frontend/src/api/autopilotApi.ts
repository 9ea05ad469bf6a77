/** Autopilot control goes through plain fetch: its failures are the caller's to show, never incidents. */
import { resolveHttpUrl, withStreamToken } from './http/clients'
import { requestJson, requestRaw, type FetchOptions } from './http/fetchWrapper'
import { apiPaths } from './http/paths'

export type AutopilotStatus = Record<string, unknown>

/** What a start would do with the book's chapters: the first it writes and the author's it leaves alone. */
export interface AutopilotOutlook {
  autopilot_first_chapter: number
  autopilot_kept_chapters: number[]
  autopilot_kept_chapter_count: number
  autopilot_chapter_outlook: string
}

export const autopilotApi = {
  getStatus: (novelId: string, options?: FetchOptions) => requestJson<AutopilotStatus>(apiPaths.autopilot.status(novelId), options),
  start: (novelId: string, body: Record<string, unknown>) => requestRaw(apiPaths.autopilot.start(novelId), { method: 'POST', body }),
  stop: (novelId: string, timeoutMs?: number) => requestRaw(apiPaths.autopilot.stop(novelId), { method: 'POST', timeoutMs }),
  resume: (novelId: string) => requestJson(apiPaths.autopilot.resume(novelId), { method: 'POST' }),
  retry: (novelId: string) => requestJson(apiPaths.autopilot.retry(novelId), { method: 'POST' }),
  getOutlook: (novelId: string, options?: FetchOptions) =>
    requestJson<AutopilotOutlook>(apiPaths.autopilot.outlook(novelId), options),
  getCircuitBreaker: (novelId: string) => requestJson(apiPaths.autopilot.circuitBreaker(novelId)),
  resetCircuitBreaker: (novelId: string) => requestRaw(apiPaths.autopilot.circuitBreakerReset(novelId), { method: 'POST' }),
  // Event-source addresses: they carry the token, which an event source cannot send as a header.
  streamUrl: (novelId: string, afterSeq = 0) =>
    withStreamToken(resolveHttpUrl(apiPaths.autopilot.stream(novelId, afterSeq > 0 ? { after_seq: afterSeq } : undefined))),
  logStreamUrl: (novelId: string) => withStreamToken(resolveHttpUrl(apiPaths.autopilot.logStream(novelId))),
}
