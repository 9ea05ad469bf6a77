/** URL builders shared by every client: one place that encodes segments and builds queries. */

export type QueryValue =
  string | number | boolean | null | undefined | ReadonlyArray<string | number | boolean | null | undefined>
export type QueryMap = Readonly<Record<string, QueryValue>>

/** Joins segments into a path with a leading slash; each segment is URI-component-encoded, empty ones dropped. */
export function clientPath(...segments: ReadonlyArray<string | number>): string {
  const parts = segments.map((segment) => String(segment)).filter((segment) => segment !== '')
  return '/' + parts.map((segment) => encodeURIComponent(segment)).join('/')
}

/** The absolute API form of the same segments, for requests that bypass the main client. */
export function apiPath(...segments: ReadonlyArray<string | number>): string {
  return '/api/v1' + clientPath(...segments)
}

function isSkipped(value: unknown): boolean {
  return value === null || value === undefined || value === ''
}

/** Appends a form-encoded query; lists repeat their key, null/missing/empty-text values are skipped. */
export function withQuery(path: string, query: QueryMap | undefined): string {
  if (!query) return path
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(query)) {
    if (Array.isArray(value)) {
      for (const item of value as ReadonlyArray<unknown>) if (!isSkipped(item)) params.append(key, String(item))
    } else if (!isSkipped(value)) {
      params.append(key, String(value))
    }
  }
  const text = params.toString()
  return text ? `${path}?${text}` : path
}

/** Every path the views build, grouped by backend area; "absolute" ones begin with /api/v1. */
export const apiPaths = {
  novels: {
    // The collection's canonical path ends with a slash; without it every call costs a redirect first.
    root: () => `${clientPath('novels')}/`,
    detail: (novelId: string) => clientPath('novels', novelId),
    stage: (novelId: string) => clientPath('novels', novelId, 'stage'),
    statistics: (novelId: string) => clientPath('novels', novelId, 'statistics'),
    autoApproveModeClient: (novelId: string) => clientPath('novels', novelId, 'auto-approve-mode'),
    autoApproveMode: (novelId: string) => apiPath('novels', novelId, 'auto-approve-mode'),
    chapters: (novelId: string, query?: QueryMap) => withQuery(apiPath('novels', novelId, 'chapters'), query),
    chaptersClient: (novelId: string) => clientPath('novels', novelId, 'chapters'),
    chapterStream: (novelId: string) => apiPath('autopilot', novelId, 'chapter-stream'),
    exportNovel: (novelId: string) => clientPath('export', 'novel', novelId),
    exportChapter: (novelId: string) => clientPath('export', 'chapter', novelId),
  },
  autopilot: {
    root: (novelId: string) => apiPath('autopilot', novelId),
    status: (novelId: string) => apiPath('autopilot', novelId, 'status'),
    start: (novelId: string) => apiPath('autopilot', novelId, 'start'),
    stop: (novelId: string) => apiPath('autopilot', novelId, 'stop'),
    resume: (novelId: string) => apiPath('autopilot', novelId, 'resume'),
    retry: (novelId: string) => apiPath('autopilot', novelId, 'retry'),
    outlook: (novelId: string) => apiPath('autopilot', novelId, 'outlook'),
    stream: (novelId: string, query?: QueryMap) => withQuery(apiPath('autopilot', novelId, 'stream'), query),
    logStream: (novelId: string) => apiPath('autopilot', novelId, 'log-stream'),
    circuitBreaker: (novelId: string) => apiPath('autopilot', novelId, 'circuit-breaker'),
    circuitBreakerReset: (novelId: string) => apiPath('autopilot', novelId, 'circuit-breaker', 'reset'),
  },
  dag: {
    events: (novelId: string) => withQuery(apiPath('dag', 'events'), { novel_id: novelId }),
    graph: (novelId: string) => clientPath('dag', novelId),
    toggle: (novelId: string, nodeId: string) => clientPath('dag', novelId, 'nodes', nodeId, 'toggle'),
    status: (novelId: string) => clientPath('dag', novelId, 'status'),
    nodeTypes: () => clientPath('dag', 'registry', 'types'),
    linkage: () => clientPath('dag', 'registry', 'linkage'),
    promptLive: (novelId: string, nodeId: string) => clientPath('dag', novelId, 'nodes', nodeId, 'prompt-live'),
  },
  traces: {
    list: (novelId: string) => clientPath('novels', novelId, 'traces'),
    stats: (novelId: string) => clientPath('novels', novelId, 'traces', 'stats'),
    listAi: (novelId: string) => clientPath('novels', novelId, 'ai-traces'),
    timeline: (novelId: string, traceId: string) => clientPath('novels', novelId, 'traces', traceId, 'timeline'),
    byStage: (novelId: string, stage: string) => clientPath('novels', novelId, 'ai-traces', 'by-stage', stage),
    stages: (novelId: string) => clientPath('novels', novelId, 'ai-traces', 'stages'),
  },
  monitor: {
    voiceDrift: (novelId: string) => apiPath('novels', novelId, 'monitor', 'voice-drift'),
    tensionCurve: (novelId: string) => clientPath('novels', novelId, 'monitor', 'tension-curve'),
  },
} as const
