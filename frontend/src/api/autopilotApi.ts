/**
 * Autopilot control and the cockpit's readings go through the plain client: their failures are the caller's to
 * show, never incidents, and no request has a time-out unless its caller gives one.
 */
import { plainClient } from './http/clients'
import { openEventStream, type EventStreamHandlers } from './http/eventStream'
import type { RequestOptions } from './http/httpClient'
import { apiPath, apiPaths } from './http/paths'

export type AutopilotStatus = Record<string, unknown>

/** What a start would do with the book's chapters: the first it writes and the author's it leaves alone. */
export interface AutopilotOutlook {
  autopilot_first_chapter: number
  autopilot_kept_chapters: number[]
  autopilot_kept_chapter_count: number
  autopilot_chapter_outlook: string
}

export const autopilotApi = {
  getStatus: (novelId: string, options?: RequestOptions) =>
    plainClient.get<AutopilotStatus>(apiPaths.autopilot.status(novelId), options),
  /** The start's answer: what it will write first ("autopilot_chapter_outlook"), when the backend says. */
  start: (novelId: string, body: Record<string, unknown>) =>
    plainClient.post<Record<string, unknown> | string | undefined>(apiPaths.autopilot.start(novelId), body),
  stop: (novelId: string, timeout?: number) =>
    plainClient.post<unknown>(apiPaths.autopilot.stop(novelId), undefined, { timeout }),
  resume: (novelId: string) => plainClient.post<unknown>(apiPaths.autopilot.resume(novelId)),
  retry: (novelId: string) => plainClient.post<unknown>(apiPaths.autopilot.retry(novelId)),
  getOutlook: (novelId: string, options?: RequestOptions) =>
    plainClient.get<AutopilotOutlook>(apiPaths.autopilot.outlook(novelId), options),
  getCircuitBreaker: (novelId: string) => plainClient.get<unknown>(apiPaths.autopilot.circuitBreaker(novelId)),
  resetCircuitBreaker: (novelId: string) => plainClient.post<unknown>(apiPaths.autopilot.circuitBreakerReset(novelId)),
  // The cockpit's monitors.
  getVoiceDrift: (novelId: string) => plainClient.get<unknown>(apiPath('novels', novelId, 'monitor', 'voice-drift')),
  getVoiceFingerprint: (novelId: string) =>
    plainClient.get<unknown>(apiPath('novels', novelId, 'voice', 'fingerprint')),
  getTensionCurve: (novelId: string, options?: RequestOptions) =>
    plainClient.get<{ points?: unknown; stats?: unknown } | undefined>(
      apiPath('novels', novelId, 'monitor', 'tension-curve'),
      options,
    ),
  /** Follows the autopilot's event stream from after `afterSeq` (0: from its start) until closed; it never reconnects by itself. */
  openStream: (novelId: string, afterSeq: number, handlers: EventStreamHandlers) =>
    openEventStream(apiPaths.autopilot.stream(novelId, afterSeq > 0 ? { after_seq: afterSeq } : undefined), handlers),
  openLogStream: (novelId: string, handlers: EventStreamHandlers) =>
    openEventStream(apiPaths.autopilot.logStream(novelId), handlers),
}
