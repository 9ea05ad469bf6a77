/** The facts a relation graph draws: the book's facts of one kind; character graphs add the bible's relations. */
import { bibleApi } from '../../api/bibleApi'
import { knowledgeApi, type KnowledgeFact } from '../../api/knowledgeApi'
import { mergeCharacterRelations } from '../../lib/characterRelations'
import { factsOfKind, type GraphKind } from './relationGraphs'

export async function loadGraphFacts(slug: string, kind: GraphKind): Promise<KnowledgeFact[]> {
  if (kind === 'location') return factsOfKind((await knowledgeApi.getKnowledge(slug)).facts ?? [], 'location')
  // A book without a bible (or a failed bible read) still gets its graph from the facts alone, so that read
  // stays out of the incident notifications.
  const [knowledge, bible] = await Promise.all([
    knowledgeApi.getKnowledge(slug),
    bibleApi.getBible(slug, { silentGlobalFeedback: true }).catch(() => null),
  ])
  return mergeCharacterRelations(knowledge.facts ?? [], Array.isArray(bible?.characters) ? bible.characters : [])
}
