import { describe, expect, it } from 'vitest'
import { graphOption } from './graphOption'

const nodes = (count: number) =>
  Array.from({ length: count }, (_, index) => ({ id: String(index), name: String(index) }))

describe('graphOption', () => {
  it.each([
    { count: 81, animation: false, progressive: 200, threshold: 80 },
    { count: 80, animation: true, progressive: 0, threshold: 9999 },
  ])('draws $count nodes with animation $animation', ({ count, animation, progressive, threshold }) => {
    const option = graphOption(nodes(count), [], [], 'light')
    expect(option.animation).toBe(animation)
    expect(option.series[0]).toMatchObject({ progressive, progressiveThreshold: threshold })
  })
})
