/**
 * The character and location graphs drawn from the book's knowledge facts: the full-page graphs (one node per
 * distinct subject or object text, with an id by first appearance) and the compact ones of the knowledge panel
 * (nodes keyed by the text itself).
 */
import type { KnowledgeFact } from '../../api/knowledgeApi'
import type { VisEdge, VisNode } from '../../components/graph/visToChart'
import {
  attributeTexts,
  characterImportanceLabel,
  locationImportanceCompact,
  locationImportanceLabel,
  locationTypeName,
} from '../../lib/knowledgeLabels'
import { cut } from '../workbench/knowledge/knowledgeGraph'

export type GraphKind = 'character' | 'location'
type Colours = { background: string; border: string }

const pair = (background: string, border: string): Colours => ({ background, border })

const FULL_COLOURS: Record<GraphKind, { table: Record<string, Colours>; other: Colours }> = {
  character: {
    table: {
      primary: pair('#fecaca', '#ef4444'),
      secondary: pair('#fed7aa', '#f97316'),
      minor: pair('#bfdbfe', '#3b82f6'),
    },
    other: pair('#e0e7ff', '#6366f1'),
  },
  location: {
    table: {
      core: pair('#a7f3d0', '#10b981'),
      important: pair('#d1fae5', '#6ee7b7'),
      normal: pair('#e5e7eb', '#9ca3af'),
    },
    other: pair('#e0e7ff', '#6366f1'),
  },
}

const COMPACT_COLOURS: Record<GraphKind, { table: Record<string, Colours>; other: Colours }> = {
  character: {
    table: {
      primary: pair('#fecaca', '#ef4444'),
      secondary: pair('#fed7aa', '#f97316'),
      minor: pair('#bfdbfe', '#3b82f6'),
    },
    other: pair('#e5e7eb', '#6b7280'),
  },
  location: {
    table: {
      core: pair('#a7f3d0', '#059669'),
      important: pair('#d1fae5', '#10b981'),
      normal: pair('#e5e7eb', '#6b7280'),
    },
    other: pair('#f3f4f6', '#9ca3af'),
  },
}

const FULL_LOCATION_SHAPES: Record<string, string> = {
  city: 'dot',
  region: 'diamond',
  building: 'box',
  faction: 'star',
  realm: 'triangle',
}
const COMPACT_LOCATION_SHAPES: Record<string, string> = {
  city: 'circle',
  region: 'box',
  building: 'triangle',
  faction: 'diamond',
  realm: 'star',
}

const text = (value: unknown): string =>
  typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value)
const lines = (...parts: unknown[]) =>
  parts
    .map(text)
    .filter((part) => part !== '')
    .join('\n')
const colourOf = (palette: { table: Record<string, Colours>; other: Colours }, importance: string) =>
  palette.table[importance] ?? palette.other

/** The importance label a graph shows: characters only know their three values; a location shows any value. */
export function importanceLabel(kind: GraphKind, importance: string): string {
  return kind === 'character' ? characterImportanceLabel(importance) : locationImportanceLabel(importance)
}

/** The facts a graph of this kind uses. */
export const factsOfKind = (facts: ReadonlyArray<KnowledgeFact>, kind: GraphKind) =>
  facts.filter((fact) => fact.entity_type === kind)

const objectImportance = (fact: KnowledgeFact) => attributeTexts(fact.attributes).object_importance ?? ''
const objectLocationType = (fact: KnowledgeFact) => attributeTexts(fact.attributes).object_location_type ?? ''

/** What the location side panel shows of a node, taken from the fact that created it. */
export interface LocationDetails {
  name: string
  location_type: string
  importance: string
  description: string
  first_appearance: unknown
  related_chapters: unknown
  tags: unknown
  attributes: unknown
}

export interface FullGraphNode extends VisNode {
  id: string
  /** The whole subject or object text the node stands for. */
  entityName: string
  details?: LocationDetails
}

interface FullNodeRecord {
  id: string
  text: string
  asSubject: boolean
  importance: string
  locationType: string
  description: string
  details?: LocationDetails
}

/** The full-page graph of one kind: node ids "ent_{k}" (characters) or "loc_{k}" (locations). */
export function buildFullGraph(
  facts: ReadonlyArray<KnowledgeFact>,
  kind: GraphKind,
): { nodes: FullGraphNode[]; edges: VisEdge[] } {
  const records = new Map<string, FullNodeRecord>()
  const prefix = kind === 'character' ? 'ent' : 'loc'

  const nodeFor = (raw: unknown, fact: KnowledgeFact, role: 'subject' | 'object') => {
    const key = text(raw).trim() || '（空）'
    const importance = text(role === 'subject' ? fact.importance : objectImportance(fact)).trim()
    const locationType = text(role === 'subject' ? fact.location_type : objectLocationType(fact)).trim()
    let record = records.get(key)
    if (!record) {
      record = {
        id: `${prefix}_${records.size}`,
        text: key,
        asSubject: role === 'subject',
        importance,
        locationType,
        description: '',
      }
      if (role === 'subject') {
        record.description = text(fact.description).trim()
        if (kind === 'location') {
          record.details = {
            name: key,
            location_type: locationType,
            importance,
            description: text(fact.description).trim(),
            first_appearance: fact.first_appearance,
            related_chapters: fact.related_chapters,
            tags: fact.tags,
            attributes: fact.attributes,
          }
        }
      }
      records.set(key, record)
    } else {
      if (!record.importance) record.importance = importance
      if (!record.locationType) record.locationType = locationType
    }
    return record.id
  }

  const edges: VisEdge[] = factsOfKind(facts, kind).map((fact) => {
    const from = nodeFor(fact.subject, fact, 'subject')
    const to = nodeFor(fact.object, fact, 'object')
    const predicate = text(fact.predicate).trim() || '—'
    const chapter = typeof fact.chapter_id === 'number' && fact.chapter_id >= 1 ? `第${fact.chapter_id}章` : ''
    return {
      from,
      to,
      arrows: 'to',
      label: cut(predicate, 28, 26),
      font: { size: 11 },
      title: lines(predicate, fact.note, fact.description, chapter),
    }
  })

  const nodes = [...records.values()].map((record): FullGraphNode => {
    const label = importanceLabel(kind, record.importance)
    const typeLine = kind === 'location' && record.locationType ? `类型：${locationTypeName(record.locationType)}` : ''
    const node: FullGraphNode = {
      id: record.id,
      entityName: record.text,
      label: cut(record.text, 42, 40),
      title: lines(
        record.text,
        label ? `重要程度：${label}` : '',
        typeLine,
        record.asSubject ? record.description : '',
      ),
      shape: kind === 'character' ? 'box' : (FULL_LOCATION_SHAPES[record.locationType] ?? 'dot'),
      color: colourOf(FULL_COLOURS[kind], record.importance),
      borderWidth: 2,
      font: { size: record.asSubject ? 14 : 13 },
    }
    if (record.details) node.details = record.details
    return node
  })
  return { nodes, edges }
}

interface CompactNodeRecord {
  name: string
  importance: string
  locationType: string
  note: string
}

/** The compact graph of the knowledge panel: nodes keyed by their text, one arrow per fact. */
export function buildCompactGraph(
  facts: ReadonlyArray<KnowledgeFact>,
  kind: GraphKind,
): { nodes: VisNode[]; edges: VisEdge[] } {
  const records = new Map<string, CompactNodeRecord>()
  const edges: VisEdge[] = []
  for (const fact of factsOfKind(facts, kind)) {
    const subject = text(fact.subject).trim()
    const object = text(fact.object).trim()
    const description = kind === 'character' ? text(fact.description).trim() : text(fact.description)
    if (!records.has(subject)) {
      records.set(subject, {
        name: subject,
        importance: text(fact.importance).trim(),
        locationType: kind === 'location' ? text(fact.location_type).trim() : '',
        note: lines(fact.note, description),
      })
    }
    const existing = records.get(object)
    if (!existing) {
      records.set(object, {
        name: object,
        importance: objectImportance(fact).trim(),
        locationType: kind === 'location' ? objectLocationType(fact).trim() : '',
        note: '',
      })
    } else {
      if (!existing.importance) existing.importance = objectImportance(fact).trim()
      if (kind === 'location' && !existing.locationType) existing.locationType = objectLocationType(fact).trim()
    }
    const label = text(fact.predicate)
    const note = lines(fact.note, fact.description)
    edges.push({ from: subject, to: object, arrows: 'to', label, font: { size: 11 }, title: lines(label, note) })
  }

  const nodes = [...records.values()].map((record): VisNode => {
    const importance = importanceLabel(kind, record.importance)
    if (kind === 'character') {
      return {
        id: record.name,
        label: lines(record.name, importance ? `[${importance}]` : ''),
        title: lines(record.name, importance ? `重要程度：${importance}` : '', record.note),
        shape: 'box',
        color: colourOf(COMPACT_COLOURS.character, record.importance),
        borderWidth: 2,
        font: { size: 14 },
      }
    }
    const typeName = record.locationType ? locationTypeName(record.locationType) : ''
    const compact = locationImportanceCompact(record.importance).label
    return {
      id: record.name,
      label: lines(record.name, typeName ? `[${typeName}]` : '', compact ? `(${compact})` : ''),
      title: lines(
        record.name,
        importance ? `重要程度：${importance}` : '',
        typeName ? `类型：${typeName}` : '',
        record.note,
      ),
      shape: COMPACT_LOCATION_SHAPES[record.locationType] ?? 'circle',
      color: colourOf(COMPACT_COLOURS.location, record.importance),
      borderWidth: 2,
    }
  })
  return { nodes, edges }
}
