/** Tree nodes of the story structure and the chapter-list fallback used while no structure exists. */
import { countWords } from '../../lib/wordCount'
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

// A chapter heading the author typed in front of the title ("第一章 刀痕", "第12章：夜渡", "第 3 章"). The tree puts
// the chapter's number in front itself, so a heading naming the same number would be shown twice; one naming
// another number is kept, since it tells the author something the number does not.
const TYPED_HEADING = /^第\s*([0-9０-９〇零一二两三四五六七八九十百千]+)\s*章[\s:：、,，.．·\-—]*/
const CHINESE_DIGITS: Record<string, number> = {
  〇: 0,
  零: 0,
  一: 1,
  二: 2,
  两: 2,
  三: 3,
  四: 4,
  五: 5,
  六: 6,
  七: 7,
  八: 8,
  九: 9,
}
const CHINESE_UNITS: Record<string, number> = { 十: 10, 百: 100, 千: 1000 }

/** The number a typed heading names, in Arabic (half- or full-width) or Chinese numerals; NaN when unreadable. */
export function headingNumber(text: string): number {
  const ascii = text.replace(/[０-９]/g, (digit) => String(digit.charCodeAt(0) - 0xff10))
  if (/^\d+$/.test(ascii)) return Number(ascii)
  let total = 0
  let digit: number | undefined
  for (const char of text) {
    if (char in CHINESE_DIGITS) {
      if (digit !== undefined && total === 0 && CHINESE_DIGITS[char] !== 0) return Number.NaN
      digit = CHINESE_DIGITS[char]
    } else if (char in CHINESE_UNITS) {
      total += (digit ?? 1) * CHINESE_UNITS[char]!
      digit = undefined
    } else {
      return Number.NaN
    }
  }
  return total + (digit ?? 0)
}

/** A chapter's title without a typed heading that names `number` itself. */
export function chapterTitleText(title: string | null | undefined, number: number): string {
  const text = (title ?? '').trim()
  const heading = TYPED_HEADING.exec(text)
  if (!heading || headingNumber(heading[1]!) !== number) return text
  return text.slice(heading[0].length).trim()
}

export function nodeLabel(node: StructureNode): string {
  if (node.node_type === 'chapter' && node.number >= 1) {
    const label = `第${node.number}章`
    const title = chapterTitleText(node.title, node.number)
    return title ? `${label} ${title}` : label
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
  if (stage === 'macro_planning' || stage === 'planning' || lower(status.writing_substep) === 'macro_planning')
    return 'planning'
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

/**
 * The body that adds a child under `parentId`. A chapter carries no number: the server gives it the book's next
 * one, so two chapters added before either is saved (or from two windows) never share a number. A volume or an
 * act starts at 1.
 */
export function newChildBody(childType: string, parentId: string, title: string): Record<string, unknown> {
  const body: Record<string, unknown> = { node_type: childType, parent_id: parentId, title }
  if (childType !== 'chapter') body.number = 1
  return body
}

function walkNodes(nodes: readonly StructureNode[], visit: (node: StructureNode) => void): void {
  for (const node of nodes) {
    visit(node)
    if (node.children) walkNodes(node.children, visit)
  }
}

/** The highest chapter number on the tree, 0 without chapter nodes. */
export function highestChapterNumber(nodes: readonly StructureNode[]): number {
  let highest = 0
  walkNodes(nodes, (node) => {
    if (node.node_type === 'chapter' && Number.isFinite(node.number)) highest = Math.max(highest, node.number)
  })
  return highest
}

/** The act a chapter added at the end of the book goes under: the last act in tree order. */
export function lastActOf(nodes: readonly StructureNode[]): StructureNode | undefined {
  let last: StructureNode | undefined
  walkNodes(nodes, (node) => {
    if (node.node_type === 'act' && isEditableNode(node)) last = node
  })
  return last
}

/**
 * The text of the delete dialog. A chapter that holds text says so, with its size, since its prose goes with it;
 * `chapterText` is the chapter's stored text, undefined when it could not be read (then the tree's figure decides).
 */
export function deleteConfirmText(node: StructureNode, chapterText: string | null | undefined): string {
  if (node.node_type === 'chapter') {
    // Named as the tree names it ("第5章 茶棚"), never by the raw stored title.
    // The product's one count, the one the tree and the statistics show for the same text.
    const words = typeof chapterText === 'string' ? countWords(chapterText) : (node.word_count ?? 0)
    if (words > 0)
      return `「${nodeLabel(node)}」已有正文（${words} 字），删除后正文一并删除，此操作不可恢复。确定删除？`
    return `删除「${nodeLabel(node)}」？此操作不可恢复。`
  }
  return `删除「${node.title ?? ''}」及其所有子节点？此操作不可恢复。`
}

// Live preview of a macro plan while the model writes it: parts, volumes and acts appear as their frames arrive,
// possibly out of order, so missing positions before them hold placeholders.
const PLACEHOLDER_TITLE = '…'

const indexOf = (value: unknown): number => {
  const number = Number(value)
  return Number.isInteger(number) && number >= 0 ? number : 0
}

function previewNode(id: string, nodeType: string, level: number): StructureNode {
  return {
    id,
    node_type: nodeType,
    number: 0,
    title: PLACEHOLDER_TITLE,
    description: '',
    children: [],
    metadata: { macroPreview: true, level },
  }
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
