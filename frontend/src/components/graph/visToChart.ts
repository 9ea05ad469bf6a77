/** Converts network-graph records (vis style) into the chart library's graph nodes and links. */

export interface VisNode {
  id: string | number
  label?: string
  title?: string
  color?: string | { background?: string; border?: string }
  size?: number
  shape?: string
  font?: { size?: number; color?: string }
  borderWidth?: number
  itemStyle?: Record<string, unknown>
  [field: string]: unknown
}

export interface VisEdge {
  from: string | number
  to: string | number
  label?: string
  title?: string
  color?: string | { color?: string; opacity?: number }
  width?: number
  arrows?: string | { to?: unknown; from?: unknown }
  font?: { size?: number }
  [field: string]: unknown
}

export interface ChartNode {
  id: string
  name: string
  [field: string]: unknown
}

export interface ChartLink {
  source: string
  target: string
  [field: string]: unknown
}

const shapeSymbols: Record<string, string> = {
  box: 'rect',
  database: 'rect',
  square: 'rect',
  circle: 'circle',
  ellipse: 'circle',
  dot: 'circle',
  diamond: 'diamond',
  triangle: 'triangle',
  triangleDown: 'triangle',
  star: 'pin',
}

const nodeOwnKeys = new Set([
  'id',
  'label',
  'title',
  'color',
  'size',
  'shape',
  'font',
  'borderWidth',
  'margin',
  'itemStyle',
])

function chartNode(node: VisNode): ChartNode {
  const itemStyle: Record<string, unknown> = {}
  if (typeof node.color === 'string') itemStyle.color = node.color
  else if (node.color) {
    if (node.color.background) itemStyle.color = node.color.background
    if (node.color.border) itemStyle.borderColor = node.color.border
  }
  if (node.borderWidth !== undefined) itemStyle.borderWidth = node.borderWidth
  const result: ChartNode = {
    id: String(node.id),
    name: node.label ?? String(node.id),
    symbol: shapeSymbols[node.shape ?? ''] ?? 'circle',
    label: {
      show: true,
      ...(node.font?.size ? { fontSize: node.font.size } : {}),
      ...(node.font?.color ? { color: node.font.color } : {}),
    },
  }
  if (node.size !== undefined) result.symbolSize = node.size
  if (node.title !== undefined) result.tooltip = { formatter: node.title }
  for (const [key, value] of Object.entries(node)) if (!nodeOwnKeys.has(key)) result[key] = value
  result.itemStyle = { ...itemStyle, ...(node.itemStyle ?? {}) }
  return result
}

function chartLink(edge: VisEdge): ChartLink {
  const lineStyle: Record<string, unknown> = {}
  if (typeof edge.color === 'string') lineStyle.color = edge.color
  else if (edge.color) {
    if (edge.color.color) lineStyle.color = edge.color.color
    if (edge.color.opacity !== undefined) lineStyle.opacity = edge.color.opacity
  }
  if (edge.width !== undefined) lineStyle.width = edge.width
  const arrows = edge.arrows
  const toArrow = arrows === 'to' || (typeof arrows === 'object' && arrows !== null && Boolean(arrows.to))
  const fromArrow = arrows === 'from' || (typeof arrows === 'object' && arrows !== null && Boolean(arrows.from))
  const link: ChartLink = {
    source: String(edge.from),
    target: String(edge.to),
    lineStyle,
    symbol: [fromArrow ? 'arrow' : 'none', toArrow ? 'arrow' : 'none'],
  }
  if (edge.label)
    link.label = { show: true, formatter: edge.label, ...(edge.font?.size ? { fontSize: edge.font.size } : {}) }
  else link.label = { show: false, formatter: edge.title ?? '' }
  if (edge.title !== undefined) link.tooltip = { formatter: edge.title }
  return link
}

export function visToChart(nodes: VisNode[], edges: VisEdge[]): { nodes: ChartNode[]; links: ChartLink[] } {
  return { nodes: nodes.map(chartNode), links: edges.map(chartLink) }
}
