import { describe, expect, it } from 'vitest'
import { formatTension, tensionPointsFrom, tensionSummary } from './autopilotCockpit'
import { tensionBarPercent, tensionScore, tensionText } from './tensionScale'

describe('one tension scale from store to screen', () => {
  // One stored score reads the same on every screen; an unscored chapter reads as unscored on every screen.
  it.each([
    { stored: 62, score: 62, text: '62/100', cockpit: '⚡ 冲突 (62/100)', bar: 62 },
    { stored: 5, score: 5, text: '5/100', cockpit: '💤 平缓 (5/100)', bar: 5 },
    { stored: 10, score: 10, text: '10/100', cockpit: '💤 平缓 (10/100)', bar: 10 },
    { stored: 85.4, score: 85.4, text: '85/100', cockpit: '🔥 高潮 (85/100)', bar: 85.4 },
    { stored: '48', score: 48, text: '48/100', cockpit: '🌊 暗流 (48/100)', bar: 48 },
    { stored: -1, score: null, text: '未评分', cockpit: '⏳ 未评估', bar: 0 },
    { stored: null, score: null, text: '未评分', cockpit: '⏳ 未评估', bar: 0 },
    { stored: undefined, score: null, text: '未评分', cockpit: '⏳ 未评估', bar: 0 },
    { stored: 'n/a', score: null, text: '未评分', cockpit: '⏳ 未评估', bar: 0 },
  ])('stored $stored', ({ stored, score, text, cockpit, bar }) => {
    expect(tensionScore(stored)).toBe(score)
    expect(tensionText(stored)).toBe(text)
    expect(formatTension(stored).text).toBe(cockpit)
    expect(tensionBarPercent(stored)).toBe(bar)
  })

  it('draws the curve on the same scale and leaves unscored chapters out', () => {
    // The curve route answers tenths: 6.2 is the stored 62.
    const points = tensionPointsFrom({
      points: [
        { chapter: 1, tension: 6.2, title: '一', evaluated: true },
        { chapter: 2, tension: 0, title: '二', evaluated: false },
        { chapter: 3, tension: 0.5, title: '三', evaluated: true },
      ],
    })
    expect(points.map((point) => point.tension)).toEqual([62, null, 5])
    expect(points[1]?.evaluated).toBe(false)
    const summary = tensionSummary(points, { unevaluated_count: 1 })
    expect(summary.lowChapters).toEqual([3])
    expect(summary.statsLine).toBe('2 章 · 均值 33.5 · 峰值 62.0')
  })
})
