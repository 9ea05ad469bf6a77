/** Autopilot control goes through plain fetch: its failures are the caller's to show, never incidents. */
import { resolveHttpUrl } from './http/clients'
import { requestJson, requestRaw, type FetchOptions } from './http/fetchWrapper'
import { apiPaths } from './http/paths'

export type AutopilotStatus = Record<string, unknown>

export const autopilotApi = {
  getStatus: (novelId: string, options?: FetchOptions) => requestJson<AutopilotStatus>(apiPaths.autopilot.status(novelId), options),
  start: (novelId: string, body: Record<string, unknown>) => requestRaw(apiPaths.autopilot.start(novelId), { method: 'POST', body }),
  stop: (novelId: string, timeoutMs?: number) => requestRaw(apiPaths.autopilot.stop(novelId), { method: 'POST', timeoutMs }),
  resume: (novelId: string) => requestJson(apiPaths.autopilot.resume(novelId), { method: 'POST' }),
  retry: (novelId: string) => requestJson(apiPaths.autopilot.retry(novelId), { method: 'POST' }),
  getCircuitBreaker: (novelId: string) => requestJson(apiPaths.autopilot.circuitBreaker(novelId)),
  resetCircuitBreaker: (novelId: string) => requestRaw(apiPaths.autopilot.circuitBreakerReset(novelId), { method: 'POST' }),
  streamUrl: (novelId: string, afterSeq = 0) =>
    resolveHttpUrl(apiPaths.autopilot.stream(novelId, afterSeq > 0 ? { after_seq: afterSeq } : undefined)),
  logStreamUrl: (novelId: string) => resolveHttpUrl(apiPaths.autopilot.logStream(novelId)),
}
