/** The network of a novel's facts: one node per distinct subject or object text, one arrow per fact. */
import type { KnowledgeFact } from '../../../api/knowledgeApi'
import type { VisEdge, VisNode } from '../../../components/graph/visToChart'

export type GraphTheme = 'light' | 'dark' | 'anchor'

interface Palette {
  subject: { background: string; border: string }
  object: { background: string; border: string }
  label: string
  edge: string
}

export const graphPalettes: Record<GraphTheme, Palette> = {
  light: {
    subject: { background: '#e0e7ff', border: '#4f46e5' },
    object: { background: '#fce7f3', border: '#be185d' },
    label: '#0f172a',
    edge: '#475569',
  },
  dark: {
    subject: { background: '#1e1b4b', border: '#818cf8' },
    object: { background: '#500724', border: '#f472b6' },
    label: '#e2e8f0',
    edge: '#94a3b8',
  },
  anchor: {
    subject: { background: '#1c1810', border: '#c9a227' },
    object: { background: '#1a0f08', border: '#d97706' },
    label: '#f0ead6',
    edge: '#8a8070',
  },
}

export const emptyGraphText = '尚无关系条目，可打开「关系条目表格」添加'

/** The text, or its first `keep` characters and "…" when it is longer than `limit`. */
export function cut(text: string, limit: number, keep: number): string {
  const chars = Array.from(text)
  return chars.length > limit ? chars.slice(0, keep).join('') + '…' : text
}

export function buildKnowledgeGraph(
  facts: KnowledgeFact[],
  theme: GraphTheme = 'light',
): { nodes: VisNode[]; edges: VisEdge[] } {
  const palette = graphPalettes[theme]
  const ids = new Map<string, string>()
  const nodes: VisNode[] = []
  const nodeFor = (raw: unknown, role: 'subject' | 'object') => {
    const text = String(raw ?? '').trim() || '（空）'
    let id = ids.get(text)
    if (!id) {
      id = `ent_${ids.size}`
      ids.set(text, id)
      nodes.push({
        id,
        label: cut(text, 42, 40),
        title: text,
        color: palette[role],
        font: { size: 13, color: palette.label },
      })
    }
    return id
  }
  const edges: VisEdge[] = facts.map((fact) => {
    const from = nodeFor(fact.subject, 'subject')
    const to = nodeFor(fact.object, 'object')
    const predicate = String(fact.predicate ?? '').trim() || '—'
    const lines = [predicate]
    if (fact.note) lines.push(String(fact.note))
    if (typeof fact.chapter_id === 'number' && fact.chapter_id >= 1) lines.push(`第${fact.chapter_id}章`)
    return { from, to, label: cut(predicate, 28, 26), title: lines.join('\n'), arrows: 'to', color: palette.edge }
  })
  return { nodes, edges }
}

/** The facts of the JSON editor: the text must parse and be an array. */
export function parseFactsJson(text: string): { facts: KnowledgeFact[] } | { error: string } {
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
  } catch (error) {
    return { error: `JSON 格式错误: ${error instanceof Error ? error.message : String(error)}` }
  }
  if (!Array.isArray(parsed)) return { error: 'JSON 必须是数组格式' }
  return { facts: parsed as KnowledgeFact[] }
}

/** "fact_{ms}_{5 base-36 characters}". */
export function newFactId(now: number = Date.now(), random: () => number = Math.random): string {
  let suffix = ''
  for (let index = 0; index < 5; index += 1) suffix += Math.floor(random() * 36).toString(36)
  return `fact_${now}_${suffix}`
}

/** The next narrative block number: one above the highest, 1 for none. */
export function nextChapterBlock(chapterIds: number[]): number {
  return chapterIds.length ? Math.max(...chapterIds) + 1 : 1
}
