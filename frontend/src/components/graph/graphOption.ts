/** The option of the force-directed relation graph. */
import type { ChartLink, ChartNode } from './visToChart'

const tooltipBoxes = {
  anchor: { backgroundColor: '#111620', borderColor: 'rgba(201,162,39,0.14)', color: '#c4b99a' },
  dark: { backgroundColor: '#1a2235', borderColor: 'rgba(148,163,184,0.12)', color: '#d1d5db' },
  light: { backgroundColor: '#ffffff', borderColor: 'rgba(15,23,42,0.09)', color: '#1f2937' },
}

export const largeGraphNodeCount = 80

export function graphOption(
  nodes: ChartNode[],
  links: ChartLink[],
  categories: string[],
  theme: 'light' | 'dark' | 'anchor',
) {
  const large = nodes.length > largeGraphNodeCount
  const box = tooltipBoxes[theme]
  return {
    backgroundColor: 'transparent',
    animation: !large,
    tooltip: {
      backgroundColor: box.backgroundColor,
      borderColor: box.borderColor,
      textStyle: { color: box.color, fontSize: 12 },
      formatter: (params: { dataType?: string; data?: { name?: string; source?: string; target?: string } }) =>
        params.dataType === 'edge'
          ? `${params.data?.source ?? ''} → ${params.data?.target ?? ''}`
          : (params.data?.name ?? ''),
    },
    series: [
      {
        type: 'graph',
        layout: 'force',
        roam: true,
        data: nodes,
        links,
        categories: categories.map((name) => ({ name })),
        label: { show: true, position: 'right', fontSize: 12 },
        lineStyle: { color: 'source', opacity: 0.45, width: 1.5, curveness: 0.2 },
        emphasis: { focus: 'adjacency', lineStyle: { width: 3 } },
        force: large
          ? { repulsion: 80, edgeLength: 120, gravity: 0.12, layoutAnimation: false, friction: 0.9 }
          : { repulsion: 120, edgeLength: 160, gravity: 0.08, layoutAnimation: true, friction: 0.6 },
        progressive: large ? 200 : 0,
        progressiveThreshold: large ? 80 : 9999,
      },
    ],
  }
}
