/** Rows of the knowledge panel's triple list, read from the knowledge-graph answers. */
import type { KnowledgeTriple } from '../../../api/knowledgeGraphApi'

export interface TripleRow {
  id: string
  subject: string
  predicate: string
  object: string
  sourceType: string
  confidence: number
  starred: boolean
}

export const tripleSourceOptions = [
  { label: '全部', value: '' },
  { label: '手动', value: 'manual' },
  { label: '推断', value: 'chapter_inferred' },
  { label: 'AI生成', value: 'ai_generated' },
]

const text = (value: unknown) =>
  typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value)

/** A triple names its ends by text or, for inferred ones, by entity id; a triple without confidence counts as certain. */
export function tripleRow(triple: KnowledgeTriple): TripleRow {
  const confidence = typeof triple.confidence === 'number' && Number.isFinite(triple.confidence) ? triple.confidence : 1
  return {
    id: text(triple.id),
    subject: text(triple.subject ?? triple.subject_id),
    predicate: text(triple.predicate),
    object: text(triple.object ?? triple.object_id),
    sourceType: text(triple.source_type),
    confidence,
    starred: triple.is_starred === true,
  }
}

export function sourceTagType(sourceType: string): 'success' | 'info' | 'default' {
  if (sourceType === 'manual') return 'success'
  if (sourceType === 'chapter_inferred') return 'info'
  return 'default'
}

export const confidencePercent = (confidence: number) => `${Math.round(confidence * 100)}%`

/** A confirmed triple is the author's own: manual and certain. */
export const confirmedRow = (row: TripleRow): TripleRow => ({ ...row, sourceType: 'manual', confidence: 1 })
