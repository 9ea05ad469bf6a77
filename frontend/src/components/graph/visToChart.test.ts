import { describe, expect, it } from 'vitest'
import { visToChart } from './visToChart'

describe('visToChart', () => {
  it('maps node shapes, colours, fonts and passes other fields through', () => {
    const { nodes } = visToChart(
      [
        {
          id: 1,
          label: '林舟',
          shape: 'box',
          color: { background: '#fff', border: '#000' },
          size: 20,
          font: { size: 13, color: '#111' },
          title: '全名',
          group: 'hero',
          itemStyle: { opacity: 0.5 },
        },
        { id: 'b', shape: 'star', color: '#f00' },
        { id: 'c', shape: 'hexagon' },
      ],
      [],
    )
    expect(nodes[0]).toMatchObject({
      id: '1',
      name: '林舟',
      symbol: 'rect',
      symbolSize: 20,
      group: 'hero',
      label: { show: true, fontSize: 13, color: '#111' },
      tooltip: { formatter: '全名' },
      itemStyle: { color: '#fff', borderColor: '#000', opacity: 0.5 },
    })
    expect(nodes[1]).toMatchObject({ name: 'b', symbol: 'pin', itemStyle: { color: '#f00' } })
    expect(nodes[2]?.symbol).toBe('circle')
  })

  it.each([
    { arrows: 'to', symbol: ['none', 'arrow'] },
    { arrows: 'from', symbol: ['arrow', 'none'] },
    { arrows: { to: true }, symbol: ['none', 'arrow'] },
    { arrows: undefined, symbol: ['none', 'none'] },
  ])('places arrows for $arrows', ({ arrows, symbol }) => {
    expect(visToChart([], [{ from: 1, to: 2, arrows }]).links[0]).toMatchObject({ source: '1', target: '2', symbol })
  })

  it('hides the label of an edge without one and carries its title', () => {
    const [withLabel, withoutLabel] = visToChart(
      [],
      [
        { from: 'a', to: 'b', label: '师从', color: { color: '#333', opacity: 0.4 }, width: 2 },
        { from: 'a', to: 'b', title: '提示' },
      ],
    ).links
    expect(withLabel).toMatchObject({
      label: { show: true, formatter: '师从' },
      lineStyle: { color: '#333', opacity: 0.4, width: 2 },
    })
    expect(withoutLabel?.label).toEqual({ show: false, formatter: '提示' })
  })
})
