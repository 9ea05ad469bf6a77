/**
 * The drawing of the worldline graph: branch columns, chapter rows, node cards, edges, time markers and
 * the planned confluence points of the storylines. Pure: the component only paints what this returns.
 */

export const WORLDLINE_LAYOUT = {
  nodeWidth: 154,
  nodeHeight: 68,
  columnPitch: 170,
  rowPitch: 88,
  top: 42,
  left: 66,
} as const

export const COLUMN_COLORS = ['#1890ff', '#52c41a', '#fa8c16', '#722ed1', '#eb2f96', '#13c2c2'] as const

export interface WorldSlice {
  chapter_number?: number
  time_anchor?: string
  location?: string
  characters?: Array<{ id: string; name?: string; status?: string }>
  items?: Array<{ id: string; name?: string }>
  conflicts_count?: number
}

export interface WorldlineNode {
  id: string
  name: string
  trigger_type: string
  branch_name: string
  created_at: string
  anchor_chapter?: number | null
  world_slice?: WorldSlice
  rollback_slice?: { to_chapter?: number | null }
}

export interface WorldlineEdge {
  from: string
  to: string
  kind?: string
}

export interface WorldlineBranch {
  id: string
  name: string
  head_id?: string | null
  storyline_id?: string | null
}

export interface WorldlineGraph {
  nodes: WorldlineNode[]
  edges: WorldlineEdge[]
  branches: WorldlineBranch[]
  head_id?: string | null
}

export interface ConfluencePointLike {
  id: string
  source_storyline_id: string
  target_storyline_id: string
  target_chapter: number
  merge_type: string
  resolved?: boolean
}

const TRIGGERS: Record<string, { label: string; type: string }> = {
  CHAPTER: { label: '章节', type: 'info' },
  MANUAL: { label: '手动', type: 'warning' },
  STASH: { label: '暂存', type: 'default' },
  PRE_RESET: { label: '重置前', type: 'error' },
  ACT: { label: '幕', type: 'success' },
  MILESTONE: { label: '里程碑', type: 'warning' },
  AUTO: { label: '自动', type: 'info' },
  MERGE: { label: '汇流', type: 'success' },
}

/** Label and tag type of a checkpoint trigger; other values show themselves. */
export function triggerTag(trigger: string): { label: string; type: string } {
  return TRIGGERS[trigger] ?? { label: trigger, type: 'default' }
}

const MERGE_SHORT: Record<string, string> = { intersect: '交叉', absorb: '并入', reveal: '显影' }

export function mergeShortLabel(mergeType: string): string {
  return MERGE_SHORT[mergeType] ?? mergeType
}

/** At most `max` characters; a longer text keeps max − 1 and "…". Counts code points. */
export function cutText(text: string, max: number): string {
  const chars = Array.from(text ?? '')
  return chars.length > max ? chars.slice(0, max - 1).join('') + '…' : chars.join('')
}

export function nodeChapter(node: WorldlineNode): number {
  return node.anchor_chapter ?? node.world_slice?.chapter_number ?? 0
}

export function columnColor(index: number): string {
  return (
    COLUMN_COLORS[((index % COLUMN_COLORS.length) + COLUMN_COLORS.length) % COLUMN_COLORS.length] ?? COLUMN_COLORS[0]
  )
}

export function nodeColor(trigger: string, column: number): string {
  if (trigger === 'STASH') return '#8c8c8c'
  if (trigger === 'PRE_RESET') return '#f5222d'
  return columnColor(column)
}

export interface LaidColumn {
  name: string
  label: string
  color: string
  x: number
  center: number
}

export interface LaidNode {
  node: WorldlineNode
  column: number
  row: number
  x: number
  y: number
  color: string
  chapterText: string
  triggerText: string
  nameText: string
  sliceText: string
  countsText: string
  rollbackText: string
}

export interface LaidEdge {
  from: string
  to: string
  merge: boolean
  x1: number
  y1: number
  x2: number
  y2: number
}

export interface TimeMarker {
  y: number
  x1: number
  x2: number
  label: string
}

export interface LaidConfluence {
  point: ConfluencePointLike
  cx: number
  cy: number
  path: string
  label: string
  resolved: boolean
}

export interface WorldlineLayout {
  columns: LaidColumn[]
  nodes: LaidNode[]
  edges: LaidEdge[]
  markers: TimeMarker[]
  confluence: LaidConfluence[]
  width: number
  height: number
}

const L = WORLDLINE_LAYOUT

function columnNames(graph: WorldlineGraph): string[] {
  const names: string[] = []
  for (const branch of graph.branches ?? []) if (!names.includes(branch.name)) names.push(branch.name)
  for (const node of graph.nodes ?? []) if (!names.includes(node.branch_name)) names.push(node.branch_name)
  return names
}

function sliceLine(slice: WorldSlice | undefined): string {
  const time = slice?.time_anchor ?? ''
  const place = slice?.location ?? ''
  return time || place ? `${time} / ${place}` : '时间切片未标定'
}

function countsLine(slice: WorldSlice | undefined): string {
  const base = `人物 ${slice?.characters?.length ?? 0} · 道具 ${slice?.items?.length ?? 0}`
  const risks = slice?.conflicts_count ?? 0
  return risks > 0 ? `${base} · 风险 ${risks}` : base
}

/** Lays the whole graph out; nothing is drawn without nodes. */
export function layoutWorldline(graph: WorldlineGraph, points: ConfluencePointLike[] = []): WorldlineLayout {
  const names = columnNames(graph)
  const columns: LaidColumn[] = names.map((name, index) => ({
    name,
    label: name === 'main' ? '主线' : name,
    color: columnColor(index),
    x: L.left + L.columnPitch * index,
    center: L.left + L.columnPitch * index + L.nodeWidth / 2,
  }))
  const columnOf = (name: string) => Math.max(0, names.indexOf(name))
  const sorted = [...(graph.nodes ?? [])].sort((a, b) => {
    const byChapter = nodeChapter(a) - nodeChapter(b)
    if (byChapter !== 0) return byChapter
    return a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0
  })
  const width = L.left + L.columnPitch * Math.max(names.length, 1) + 18
  const height = L.top + L.rowPitch * sorted.length + 28
  const nodes: LaidNode[] = sorted.map((node, row) => {
    const column = columnOf(node.branch_name)
    const chapter = nodeChapter(node)
    const rollback = node.rollback_slice?.to_chapter
    return {
      node,
      column,
      row,
      x: L.left + L.columnPitch * column,
      y: L.top + L.rowPitch * row,
      color: nodeColor(node.trigger_type, column),
      chapterText: chapter > 0 ? `第 ${chapter} 章` : '未锚定',
      triggerText: triggerTag(node.trigger_type).label,
      nameText: cutText(node.name ?? '', 14),
      sliceText: cutText(sliceLine(node.world_slice), 18),
      countsText: countsLine(node.world_slice),
      rollbackText: rollback != null ? `回滚→第${rollback}章` : '',
    }
  })
  const byId = new Map(nodes.map((laid) => [laid.node.id, laid]))
  const edges: LaidEdge[] = []
  for (const edge of graph.edges ?? []) {
    const from = byId.get(edge.from)
    const to = byId.get(edge.to)
    if (!from || !to) continue
    edges.push({
      from: edge.from,
      to: edge.to,
      merge: edge.kind === 'merge',
      x1: from.x + L.nodeWidth / 2,
      y1: from.y + L.nodeHeight,
      x2: to.x + L.nodeWidth / 2,
      y2: to.y,
    })
  }
  const markers: TimeMarker[] = []
  const seen = new Set<number>()
  for (const laid of nodes) {
    const chapter = nodeChapter(laid.node)
    if (chapter > 0 && seen.has(chapter)) continue
    if (chapter > 0) seen.add(chapter)
    const anchor = laid.node.world_slice?.time_anchor ?? ''
    markers.push({
      y: laid.y + L.nodeHeight / 2,
      x1: 56,
      x2: width - 12,
      label: chapter > 0 ? `第${chapter}章${anchor ? ` · ${cutText(anchor, 8)}` : ''}` : '未锚定',
    })
  }
  return { columns, nodes, edges, markers, confluence: layoutConfluence(graph, columns, points), width, height }
}

function layoutConfluence(
  graph: WorldlineGraph,
  columns: LaidColumn[],
  points: ConfluencePointLike[],
): LaidConfluence[] {
  const count = graph.nodes?.length ?? 0
  if (count === 0) return []
  let g = 1
  for (const node of graph.nodes) if ((node.anchor_chapter ?? 0) > g) g = node.anchor_chapter as number
  for (const point of points) if ((point.target_chapter ?? 0) > g) g = point.target_chapter
  const span = Math.max(L.rowPitch, L.rowPitch * count - L.rowPitch)
  const yOf = (chapter: number) => {
    const f = g <= 1 ? 0 : Math.min(1, Math.max(0, (chapter - 1) / (g - 1)))
    return L.top + f * span
  }
  const last = Math.max(columns.length - 1, 0)
  const columnOfStoryline = (storylineId: string) => {
    const bound = (graph.branches ?? []).find((branch) => branch.storyline_id && branch.storyline_id === storylineId)
    const index = columns.findIndex((column) => column.name === (bound ? bound.name : 'main'))
    return Math.min(Math.max(index, 0), last)
  }
  const middle = (index: number) => L.left + L.columnPitch * index + L.nodeWidth / 2
  return points.map((point, i) => {
    const cx = middle(columnOfStoryline(point.target_storyline_id))
    const cy = yOf(point.target_chapter) + 10 * (i % 3)
    const sx = middle(columnOfStoryline(point.source_storyline_id))
    const sy = cy - 18
    const bend = sx + 0.55 * (cx - sx)
    return {
      point,
      cx,
      cy,
      path: `M ${sx} ${sy} C ${bend} ${sy} ${bend} ${cy} ${cx} ${cy}`,
      label: `Ch.${point.target_chapter} ${mergeShortLabel(point.merge_type)}`,
      resolved: Boolean(point.resolved),
    }
  })
}
