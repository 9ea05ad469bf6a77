import { describe, expect, it } from 'vitest'
import table from './appearanceSchedulingCases.json'
import { scheduleAppearances, type ImportanceLevel } from './characterScheduler'
import { estimateTokens, simulate } from './schedulerSimulation'

describe('scheduleAppearances', () => {
  // The backend's AppearanceScheduler runs the same table.
  it.each(table.cases)('$name', ({ outline, max, characters, expected }) => {
    const candidates = characters.map((row) => ({
      id: row.id,
      name: row.name,
      level: row.importance as ImportanceLevel,
      appearanceCount: row.appearance_count,
      lastAppearanceChapter: row.last_appearance_chapter,
    }))
    expect(scheduleAppearances(outline, candidates, max).map((c) => c.id)).toEqual(expected)
  })
})

describe('character scheduler simulation', () => {
  const names = (ids: string[], quota: number) => {
    const result = simulate({ mentionedIds: new Set(ids), quota })
    return {
      queue: result.queue.map((entry) => `${entry.character.name}:${entry.reason}`),
      chosen: result.chosen.map((c) => c.name),
      result,
    }
  }

  it('puts the mentioned 艾达 first by default and adds her continuity line', () => {
    const { queue, chosen, result } = names(['char-002'], 2)
    expect(queue).toEqual(['艾达:大纲提及', '林羽:重要性: 主角', '苏晴:重要性: 主要配角'])
    expect(chosen).toEqual(['艾达', '林羽'])
    expect(result.promptBlock).toContain('[连续性约束] 艾达 刚在上一章出场，需保持人设一致性。')
    expect(
      result.promptBlock.startsWith(
        '【角色设定约束】\n\n角色：艾达\n描述：次要角色\n心理状态：冷漠\n待机动作：擦拭机械臂\n',
      ),
    ).toBe(true)
    expect(result.tokenEstimate).toBe(estimateTokens(result.promptBlock))
  })

  it('takes only 林羽 with no mention and a quota of 1', () => {
    expect(names([], 1).chosen).toEqual(['林羽'])
  })

  it('keeps table order among mentioned characters', () => {
    expect(names(['char-003', 'char-002'], 3).queue.slice(0, 2)).toEqual(['艾达:大纲提及', '苏晴:大纲提及'])
  })

  it.each([
    ['', 0],
    ['abcd', 1],
    ['角色设定', 1],
    ['abcde', 2],
  ])('estimates %j as %i tokens', (text, tokens) => {
    expect(estimateTokens(text)).toBe(tokens)
  })
})
