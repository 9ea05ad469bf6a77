/** The cast view's drawing of the server's cast graph, its search highlights and its chapter filter. */
import type { CastCharacter, CastCoverage, CastGraph, CastSearchResult } from '../../api/castApi'
import type { VisEdge, VisNode } from '../../components/graph/visToChart'

const NORMAL = { background: '#c7d2fe', border: '#6366f1' }
const DIMMED = { background: '#e2e8f0', border: '#cbd5e1' }

const nonEmpty = (...parts: Array<string | undefined>) =>
  parts.filter((part): part is string => Boolean(part)).join('\n')

function withEvents(base: string, count: number, caption: string): string {
  return count > 0 ? `${base}\n—\n${caption.replace('{n}', String(count))}` : base
}

/** Nodes and edges of the cast graph; while `highlights` holds ids, characters outside it are dimmed. */
export function castGraphToVis(
  graph: CastGraph,
  highlights: ReadonlySet<string>,
): { nodes: VisNode[]; edges: VisEdge[] } {
  const nodes = graph.characters.map((character): VisNode => {
    const events = character.story_events?.length ?? 0
    const dimmed = highlights.size > 0 && !highlights.has(character.id)
    return {
      id: character.id,
      label: nonEmpty(character.name, character.role, events > 0 ? `·${events}事件` : ''),
      title: withEvents(
        nonEmpty(character.name, (character.aliases ?? []).join(', '), character.traits, character.note),
        events,
        '人物线事件 {n} 条',
      ),
      color: dimmed ? DIMMED : NORMAL,
      font: { size: 14 },
    }
  })
  const edges = graph.relationships.map((relationship): VisEdge => {
    const events = relationship.story_events?.length ?? 0
    const base = nonEmpty(relationship.label, relationship.note)
    return {
      from: relationship.source_id,
      to: relationship.target_id,
      arrows: relationship.directed ? 'to' : undefined,
      label: events > 0 ? `${relationship.label} ·${events}` : relationship.label,
      title: events > 0 ? withEvents(base || '关系', events, '共同经历 {n} 条') : base,
      font: { size: 11 },
    }
  })
  return { nodes, edges }
}

/** The found characters plus both ends of every found relationship. */
export function searchHighlights(result: CastSearchResult): Set<string> {
  const ids = new Set(result.characters.map((character) => character.id))
  for (const relationship of result.relationships) {
    ids.add(relationship.source_id)
    ids.add(relationship.target_id)
  }
  return ids
}

/** The route's `chapter` query as a base-10 integer of at least 0; anything else applies no filter. */
export function chapterFilterFromQuery(value: unknown): number | undefined {
  const first = Array.isArray(value) ? value[0] : value
  if (typeof first !== 'string') return undefined
  const number = Number.parseInt(first, 10)
  return Number.isNaN(number) || number < 0 ? undefined : number
}

export function filterCoverageCharacters(
  coverage: CastCoverage,
  chapter: number | undefined,
): CastCoverage['characters'] {
  if (chapter === undefined) return coverage.characters
  return coverage.characters.filter((character) => character.chapter_ids.includes(chapter))
}

/** The character a `focus` query names, by id or by name. */
export function focusedCharacter(graph: CastGraph, focus: unknown): CastCharacter | undefined {
  const value = typeof focus === 'string' ? focus.trim() : ''
  if (!value) return undefined
  return (
    graph.characters.find((character) => character.id === value) ??
    graph.characters.find((character) => character.name === value)
  )
}
