/** The engine's and the model calls' trace records of a book as the trace panel reads them; failures are thrown. */
import { traceApi, type AiSpan } from '../../api/traceApi'

export function useTraceRecords(slug: () => string) {
  return {
    engineTraces: (nodeType: string | null) => traceApi.list(slug(), { limit: 50, node_type: nodeType ?? undefined }),
    engineStats: () => traceApi.stats(slug()),
    stages: async () => (await traceApi.stages(slug())).stages,
    /** The calls of one stage, or else those of the latest model call's trace (none before the first). */
    async latestSpans(stage: string | null): Promise<AiSpan[]> {
      // The book is read once: the trace found belongs to it even when the panel moves on meanwhile.
      const novelId = slug()
      if (stage) return (await traceApi.byStage(novelId, stage, 50)).spans
      const latest = (await traceApi.listAi(novelId, { limit: 1 })).traces[0]
      return latest ? (await traceApi.timeline(novelId, latest.trace_id)).spans : []
    },
  }
}
