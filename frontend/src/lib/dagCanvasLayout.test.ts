import { describe, expect, it } from 'vitest'
import {
  DAG_LEGIBLE_ZOOM,
  openingViewport,
  DAG_NODE_HEIGHT,
  DAG_NODE_WIDTH,
  DAG_PORT_SIZE,
  centredViewport,
  edgeEnd,
  miniMapMaskPath,
  miniMapView,
  nodeRectsPath,
  nodesBounds,
  pannedViewport,
  portOffsetPercent,
  visibleRect,
  wheelZoom,
} from './dagCanvasLayout'

describe('connection points', () => {
  it.each([
    { count: 1, offsets: [50] },
    { count: 3, offsets: [25, 50, 75] },
  ])('spreads $count point(s) evenly down the side', ({ count, offsets }) => {
    expect(Array.from({ length: count }, (_, index) => portOffsetPercent(index, count))).toEqual(offsets)
  })
})

describe('where an edge meets a node', () => {
  const at = { x: 100, y: 40 }
  const ports = { inputs: ['novel_id', 'context'], outputs: ['text'] }
  const left = at.x - DAG_PORT_SIZE / 2
  const right = at.x + DAG_NODE_WIDTH + DAG_PORT_SIZE / 2
  const third = (n: number) => at.y + (DAG_NODE_HEIGHT * n) / 3
  it.each([
    {
      name: 'a source at its named output',
      port: 'text',
      role: 'source',
      end: { x: right, y: at.y + DAG_NODE_HEIGHT / 2, side: 'right' },
    },
    {
      name: 'a target at its named input, second of two',
      port: 'context',
      role: 'target',
      end: { x: left, y: third(2), side: 'left' },
    },
    {
      name: 'a source named after an input, at that input',
      port: 'novel_id',
      role: 'source',
      end: { x: left, y: third(1), side: 'left' },
    },
    {
      name: 'an unnamed source at the first output',
      port: undefined,
      role: 'source',
      end: { x: right, y: at.y + DAG_NODE_HEIGHT / 2, side: 'right' },
    },
    {
      name: 'an unnamed target at the first input',
      port: undefined,
      role: 'target',
      end: { x: left, y: third(1), side: 'left' },
    },
    {
      name: 'a source at a port the node lacks, mid bottom',
      port: 'gone',
      role: 'source',
      end: { x: at.x + DAG_NODE_WIDTH / 2, y: at.y + DAG_NODE_HEIGHT, side: 'bottom' },
    },
    {
      name: 'a target at a port the node lacks, mid top',
      port: 'gone',
      role: 'target',
      end: { x: at.x + DAG_NODE_WIDTH / 2, y: at.y, side: 'top' },
    },
  ] as const)('takes $name', ({ port, role, end }) => {
    expect(edgeEnd(at, ports, port, role)).toEqual({ ...end, y: expect.closeTo(end.y, 6) })
  })

  it('takes an unnamed edge at the other side when its own has no port, and mid side without any', () => {
    expect(edgeEnd(at, { inputs: ['novel_id'], outputs: [] }, undefined, 'source')).toEqual({
      x: left,
      y: at.y + DAG_NODE_HEIGHT / 2,
      side: 'left',
    })
    expect(edgeEnd(at, { inputs: [], outputs: [] }, undefined, 'target')).toEqual({
      x: at.x + DAG_NODE_WIDTH / 2,
      y: at.y,
      side: 'top',
    })
  })
})

describe('overview map geometry', () => {
  const grid = [
    { x: 0, y: 0 },
    { x: 260, y: 0 },
    { x: 0, y: 160 },
  ]

  it('bounds every node at its fixed size, and has none without nodes', () => {
    expect(nodesBounds(grid)).toEqual({ x: 0, y: 0, width: 260 + DAG_NODE_WIDTH, height: 160 + DAG_NODE_HEIGHT })
    expect(nodesBounds([])).toBeNull()
  })

  it('traces all nodes in one path, one closed rectangle each', () => {
    const path = nodeRectsPath(grid, 10, 5)
    expect(path).toBe('M0,0h10v5h-10zM260,0h10v5h-10zM0,160h10v5h-10z')
    expect(nodeRectsPath([])).toBe('')
  })

  it.each([
    { name: 'at the origin', viewport: { x: 0, y: 0, zoom: 1 }, rect: { x: 0, y: 0, width: 800, height: 600 } },
    {
      name: 'panned and zoomed out',
      viewport: { x: -100, y: 50, zoom: 0.5 },
      rect: { x: 200, y: -100, width: 1600, height: 1200 },
    },
  ])('finds the visible part $name', ({ viewport, rect }) => {
    expect(visibleRect(viewport, { width: 800, height: 600 })).toEqual(rect)
  })

  it('fits the graph and the visible part into the map, with a margin on every side', () => {
    const graph = { x: 0, y: 0, width: 5200, height: 1600 }
    const visible = { x: -100, y: -100, width: 400, height: 300 }
    const view = miniMapView(graph, visible, 200, 150, 5)
    for (const rect of [graph, visible]) {
      expect(view.x).toBeLessThan(rect.x)
      expect(view.y).toBeLessThan(rect.y)
      expect(view.x + view.width).toBeGreaterThan(rect.x + rect.width)
      expect(view.y + view.height).toBeGreaterThan(rect.y + rect.height)
    }
    // The box keeps about the map's proportions; one map pixel covers the larger of its two ratios.
    expect(view.width / view.height).toBeCloseTo(200 / 150, 1)
    expect(view.scale).toBeCloseTo(Math.max(view.width / 200, view.height / 150), 6)
  })

  it('cuts the visible part out of the shade', () => {
    expect(miniMapMaskPath({ x: 0, y: 0, width: 10, height: 10 }, { x: 2, y: 3, width: 4, height: 5 })).toBe(
      'M0,0h10v10h-10zM2,3h4v5h-4z',
    )
  })
})

describe('moving the canvas from the map', () => {
  it.each([
    // Dragging right by 10 map pixels at 20 graph units per pixel moves the view 200 graph units right.
    { name: 'at zoom 1', viewport: { x: 0, y: 0, zoom: 1 }, drag: [10, -5], expected: { x: -200, y: 100, zoom: 1 } },
    { name: 'at zoom 0.5', viewport: { x: 40, y: 0, zoom: 0.5 }, drag: [10, 0], expected: { x: -60, y: 0, zoom: 0.5 } },
  ])('pans by the dragged distance in graph units, $name', ({ viewport, drag, expected }) => {
    expect(pannedViewport(viewport, drag[0]!, drag[1]!, 20)).toEqual(expected)
  })

  it.each([
    { name: 'a turn up zooms in', zoom: 1, deltaY: -500, expected: 2 },
    { name: 'a turn down zooms out', zoom: 1, deltaY: 500, expected: 0.5 },
    { name: 'never past the largest zoom', zoom: 1.8, deltaY: -1000, expected: 2 },
    { name: 'never below the smallest zoom', zoom: 0.35, deltaY: 1000, expected: 0.3 },
  ])('$name', ({ zoom, deltaY, expected }) => {
    expect(wheelZoom(zoom, deltaY, 0.3, 2)).toBeCloseTo(expected, 6)
  })

  it('centres the canvas on a clicked graph point, keeping the zoom', () => {
    const viewport = centredViewport({ x: 1000, y: 500 }, 0.5, { width: 800, height: 600 })
    expect(viewport).toEqual({ x: -100, y: 50, zoom: 0.5 })
    const shown = visibleRect(viewport, { width: 800, height: 600 })
    expect(shown.x + shown.width / 2).toBe(1000)
    expect(shown.y + shown.height / 2).toBe(500)
  })
})

describe('the view the canvas opens with', () => {
  const canvas = { width: 600, height: 480 }

  it('shows a small graph whole and centred, never enlarged', () => {
    const view = openingViewport({ x: 0, y: 0, width: 400, height: 200 }, canvas)
    expect(view).toEqual({ x: 100, y: 140, zoom: 1 })
  })

  it('shrinks a graph that fits at a legible zoom to fit', () => {
    const view = openingViewport({ x: 100, y: 50, width: 600, height: 300 }, canvas)!
    expect(view.zoom).toBeCloseTo(552 / 600)
    expect(view.zoom).toBeGreaterThanOrEqual(DAG_LEGIBLE_ZOOM)
    // The graph's left end sits at the padding, its right end inside the canvas.
    expect(100 * view.zoom + view.x).toBeCloseTo(24)
    expect(700 * view.zoom + view.x).toBeLessThanOrEqual(canvas.width)
  })

  it('opens a wide graph at the legible zoom on the start of its flow instead of shrinking its titles away', () => {
    const view = openingViewport({ x: -200, y: 0, width: 2000, height: 300 }, canvas)!
    expect(view.zoom).toBe(DAG_LEGIBLE_ZOOM)
    expect(-200 * view.zoom + view.x).toBeCloseTo(24)
    expect(view.y).toBeCloseTo((480 - 300 * DAG_LEGIBLE_ZOOM) / 2)
  })

  it('has none without nodes or before the canvas has a size', () => {
    expect(openingViewport(null, canvas)).toBeNull()
    expect(openingViewport({ x: 0, y: 0, width: 10, height: 10 }, { width: 0, height: 0 })).toBeNull()
  })
})
