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
      // The chapter's own status: text alone does not make a chapter accepted.
      status: row.status || 'draft',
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

/** Nodes the author can rename, extend and delete: not the chapter-list fallback, not the live preview. */
export const isEditableNode = (node: StructureNode): boolean =>
  node.metadata?.syntheticTreeFallback !== true && node.metadata?.macroPreview !== true

/** What the tree shows while the book has no structure of its own. */
export type MacroPhase = 'none' | 'planning' | 'review'

/** The macro phase an autopilot status record stands for. */
export function macroPhaseOfStatus(status: Record<string, unknown> | null | undefined): MacroPhase {
  if (!status || status.autopilot_status !== 'running') return 'none'
  const lower = (value: unknown) => (typeof value === 'string' ? value.toLowerCase() : '')
  const stage = lower(status.current_stage)
  if (stage === 'macro_planning' || stage === 'planning' || lower(status.writing_substep) === 'macro_planning') return 'planning'
  if (status.needs_review === true || stage === 'paused_for_review') return 'review'
  return 'none'
}

export interface ChildSpec {
  nodeType: string
  dialogTitle: string
  placeholder: string
}

const CHILD_SPECS: Record<string, ChildSpec> = {
  part: { nodeType: 'volume', dialogTitle: '添加卷', placeholder: '卷标题' },
  volume: { nodeType: 'act', dialogTitle: '添加幕', placeholder: '幕标题' },
  act: { nodeType: 'chapter', dialogTitle: '添加章节', placeholder: '章节标题' },
}

/** The child a node of this type takes, with the texts of its dialog. */
export function childSpecOf(parentType: string): ChildSpec | undefined {
  return CHILD_SPECS[parentType]
}

/** A new volume or act starts at 1; a new chapter follows the book's last chapter (1 when the count is unknown). */
export function newChildNumber(childType: string, bookChapterCount: number | undefined): number {
  if (childType !== 'chapter') return 1
  return bookChapterCount !== undefined && Number.isFinite(bookChapterCount) ? bookChapterCount + 1 : 1
}

// Live preview of a macro plan while the model writes it: parts, volumes and acts appear as their frames arrive,
// possibly out of order, so missing positions before them hold placeholders.
const PLACEHOLDER_TITLE = '…'

const indexOf = (value: unknown): number => {
  const number = Number(value)
  return Number.isInteger(number) && number >= 0 ? number : 0
}

function previewNode(id: string, nodeType: string, level: number): StructureNode {
  return { id, node_type: nodeType, number: 0, title: PLACEHOLDER_TITLE, description: '', children: [], metadata: { macroPreview: true, level } }
}

function slotAt(list: StructureNode[], index: number, make: (position: number) => StructureNode): StructureNode {
  while (list.length <= index) list.push(make(list.length))
  return list[index]!
}

/** Merges one preview frame (`type`, `part_index`, `volume_index`, `act_index`, `title`, `description`) in place. */
export function mergePreviewNode(parts: StructureNode[], frame: Record<string, unknown>): StructureNode[] {
  const type = frame.type
  if (type !== 'part' && type !== 'volume' && type !== 'act') return parts
  const p = indexOf(frame.part_index)
  let target = slotAt(parts, p, (i) => previewNode(`macro-prev-part-${i}`, 'part', 1))
  if (type !== 'part') {
    const v = indexOf(frame.volume_index)
    target = slotAt(target.children!, v, (i) => previewNode(`macro-prev-vol-${p}-${i}`, 'volume', 2))
    if (type === 'act') {
      const a = indexOf(frame.act_index)
      target = slotAt(target.children!, a, (i) => previewNode(`macro-prev-act-${p}-${v}-${i}`, 'act', 3))
    }
  }
  if (typeof frame.title === 'string' && frame.title) target.title = frame.title
  target.description = typeof frame.description === 'string' ? frame.description : ''
  return parts
}
