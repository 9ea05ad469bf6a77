/**
 * Geometry of the workflow-graph canvas: the fixed node size, where a node's connection points sit, and the
 * overview map drawn from the layout alone (one path for every node, one mask for the visible part), so neither
 * a node's state nor its redrawing ever touches the map.
 */

// Every node has the same size: a state change never resizes a node, so the canvas never measures it again.
export const DAG_NODE_WIDTH = 200
export const DAG_NODE_HEIGHT = 116

export interface Point {
  x: number
  y: number
}
export interface Rect extends Point {
  width: number
  height: number
}
export interface Viewport extends Point {
  zoom: number
}

/** Height of the i-th of `count` connection points on one side, in percent of the node's height, evenly spread. */
export const portOffsetPercent = (index: number, count: number): number => ((index + 1) * 100) / (count + 1)

// A connection point's drawn size (8 px and its 1 px border), centred on the node's side.
export const DAG_PORT_SIZE = 10

export type Side = 'left' | 'right' | 'top' | 'bottom'
export interface EdgeEnd extends Point {
  side: Side
}
/** The port names of a node: inputs on its left side, outputs on its right, each side top to bottom. */
export interface NodePorts {
  inputs: readonly string[]
  outputs: readonly string[]
}

/**
 * Where an edge meets a node, worked out from the fixed node size instead of measured on the page: at the named
 * port, looked for first on the edge's own side (outputs for the edge's source, inputs for its target) and then
 * on the other; without a name at the first port so looked at. A node without that port takes the edge at the
 * middle of its bottom (source) or top (target) side.
 */
export function edgeEnd(
  position: Point,
  ports: NodePorts,
  port: string | undefined,
  role: 'source' | 'target',
): EdgeEnd {
  const outputs = { names: ports.outputs, side: 'right' as const, x: position.x + DAG_NODE_WIDTH + DAG_PORT_SIZE / 2 }
  const inputs = { names: ports.inputs, side: 'left' as const, x: position.x - DAG_PORT_SIZE / 2 }
  for (const list of role === 'source' ? [outputs, inputs] : [inputs, outputs]) {
    const index = port ? list.names.indexOf(port) : list.names.length ? 0 : -1
    if (index >= 0)
      return {
        x: list.x,
        y: position.y + (DAG_NODE_HEIGHT * portOffsetPercent(index, list.names.length)) / 100,
        side: list.side,
      }
  }
  return role === 'source'
    ? { x: position.x + DAG_NODE_WIDTH / 2, y: position.y + DAG_NODE_HEIGHT, side: 'bottom' }
    : { x: position.x + DAG_NODE_WIDTH / 2, y: position.y, side: 'top' }
}

/** The rectangle holding every node, or null without nodes. */
export function nodesBounds(
  positions: readonly Point[],
  width = DAG_NODE_WIDTH,
  height = DAG_NODE_HEIGHT,
): Rect | null {
  if (!positions.length) return null
  let left = Infinity
  let top = Infinity
  let right = -Infinity
  let bottom = -Infinity
  for (const { x, y } of positions) {
    left = Math.min(left, x)
    top = Math.min(top, y)
    right = Math.max(right, x + width)
    bottom = Math.max(bottom, y + height)
  }
  return { x: left, y: top, width: right - left, height: bottom - top }
}

/** One path tracing every node's rectangle: the map draws the whole graph as a single element. */
export function nodeRectsPath(positions: readonly Point[], width = DAG_NODE_WIDTH, height = DAG_NODE_HEIGHT): string {
  return positions.map(({ x, y }) => `M${x},${y}h${width}v${height}h${-width}z`).join('')
}

/** The part of the graph the canvas shows, in graph units. */
export function visibleRect(viewport: Viewport, size: { width: number; height: number }): Rect {
  const zoom = viewport.zoom || 1
  return {
    x: (0 - viewport.x) / zoom,
    y: (0 - viewport.y) / zoom,
    width: size.width / zoom,
    height: size.height / zoom,
  }
}

function union(a: Rect, b: Rect): Rect {
  const x = Math.min(a.x, b.x)
  const y = Math.min(a.y, b.y)
  return {
    x,
    y,
    width: Math.max(a.x + a.width, b.x + b.width) - x,
    height: Math.max(a.y + a.height, b.y + b.height) - y,
  }
}

export interface MapView extends Rect {
  /** Graph units per map pixel. */
  scale: number
}

/**
 * The map's view box: the graph and the visible part together, centred in a map of the given pixel size and
 * widened on every side by `margin` map pixels.
 */
export function miniMapView(
  graph: Rect | null,
  visible: Rect,
  mapWidth: number,
  mapHeight: number,
  margin = 5,
): MapView {
  const shown = graph ? union(graph, visible) : visible
  const scale = Math.max(shown.width / mapWidth, shown.height / mapHeight) || 1
  const width = scale * mapWidth
  const height = scale * mapHeight
  const pad = margin * scale
  const view = {
    x: shown.x - (width - shown.width) / 2 - pad,
    y: shown.y - (height - shown.height) / 2 - pad,
    width: width + pad * 2,
    height: height + pad * 2,
  }
  // The box is drawn into the map keeping its proportions: one map pixel covers the larger of the two ratios.
  return { ...view, scale: Math.max(view.width / mapWidth, view.height / mapHeight) }
}

/** The shade over the map with the visible part cut out (drawn with the even-odd rule). */
export function miniMapMaskPath(view: Rect, visible: Rect): string {
  return (
    `M${view.x},${view.y}h${view.width}v${view.height}h${-view.width}z` +
    `M${visible.x},${visible.y}h${visible.width}v${visible.height}h${-visible.width}z`
  )
}

/** The viewport after the visible part was dragged on the map by (dx, dy) map pixels. */
export function pannedViewport(viewport: Viewport, dx: number, dy: number, scale: number): Viewport {
  return { x: viewport.x - dx * scale * viewport.zoom, y: viewport.y - dy * scale * viewport.zoom, zoom: viewport.zoom }
}

/** The zoom after a wheel turn over the map, kept within the canvas's limits. */
export function wheelZoom(zoom: number, deltaY: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, zoom * 2 ** (-deltaY * 0.002)))
}

/** The viewport that centres the graph point under a map click. */
export function centredViewport(point: Point, zoom: number, size: { width: number; height: number }): Viewport {
  return { x: size.width / 2 - point.x * zoom, y: size.height / 2 - point.y * zoom, zoom }
}

/** The lowest zoom at which a node's 12 px title still reads as about 10 px. */
export const DAG_LEGIBLE_ZOOM = 0.85

/**
 * The view the canvas opens with: the whole graph when it fits at a legible zoom (never above 1); otherwise, at
 * the legible zoom, the start of the flow (its left end, vertically centred when it fits, else its top), so that
 * titles can be read and the overview map leads to the rest. Null without nodes or a canvas size.
 */
export function openingViewport(
  graph: Rect | null,
  size: { width: number; height: number },
  padding = 24,
): Viewport | null {
  if (!graph || !(size.width > 2 * padding) || !(size.height > 2 * padding)) return null
  const fit = Math.min((size.width - 2 * padding) / graph.width, (size.height - 2 * padding) / graph.height, 1)
  const zoom = Math.max(fit, DAG_LEGIBLE_ZOOM)
  const centre = (room: number, extent: number, start: number) => (room - extent * zoom) / 2 - start * zoom
  const x =
    graph.width * zoom <= size.width - 2 * padding ? centre(size.width, graph.width, graph.x) : padding - graph.x * zoom
  const y =
    graph.height * zoom <= size.height - 2 * padding
      ? centre(size.height, graph.height, graph.y)
      : padding - graph.y * zoom
  return { x, y, zoom }
}
