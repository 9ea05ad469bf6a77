/** Tree nodes of the story structure and the chapter-list fallback used while no structure exists. */
import type { ChapterRow } from './deskTypes'

export interface StructureNode {
  id: string
  node_type: string
  number: number
  title: string
  description?: string
  children?: StructureNode[]
  word_count?: number
  status?: string
  chapter_start?: number
  chapter_end?: number
  chapter_count?: number
  metadata?: Record<string, unknown>
}

export function treeNodesOf(answer: unknown): StructureNode[] {
  const tree = (answer as { tree?: unknown } | null | undefined)?.tree
  if (Array.isArray(tree)) return tree as StructureNode[]
  const nodes = (tree as { nodes?: unknown } | null | undefined)?.nodes
  return Array.isArray(nodes) ? (nodes as StructureNode[]) : []
}

export function fallbackChapterNodes(chapters: readonly ChapterRow[]): StructureNode[] {
  return chapters
    .filter((row) => Number.isFinite(row.number) && row.number >= 1)
    .sort((a, b) => a.number - b.number)
    .map((row) => ({
      id: `fallback-chapter-${row.number}`,
      node_type: 'chapter',
      number: row.number,
      title: row.title,
      word_count: row.word_count,
      status: row.word_count > 0 ? 'completed' : 'draft',
      metadata: { syntheticTreeFallback: true },
    }))
}

const ICONS: Record<string, string> = { part: '📚', volume: '📖', act: '🎬' }
export const nodeIcon = (node: StructureNode): string => ICONS[node.node_type] ?? '📄'

export function nodeLabel(node: StructureNode): string {
  if (node.node_type === 'chapter' && node.number >= 1) {
    const label = `第${node.number}章`
    const title = (node.title ?? '').trim()
    // A title that already begins with its own number label ("第1章", "第1章 夜渡") is shown once, not twice.
    if (!title || title === label) return label
    return title.startsWith(`${label} `) || title.startsWith(`${label}：`) ? title : `${label} ${title}`
  }
  return node.title
}

/** The chapter number a selected node stands for, from its number or, failing that, its id. */
export function chapterNumberOfNode(node: StructureNode): number | undefined {
  if (node.node_type !== 'chapter') return undefined
  if (Number.isFinite(node.number) && node.number >= 1) return node.number
  const match = /-chapter-(\d+)$/.exec(node.id) ?? /chapter-(\d+)$/.exec(node.id) ?? /-(\d+)$/.exec(node.id)
  return match ? Number(match[1]) : undefined
}
