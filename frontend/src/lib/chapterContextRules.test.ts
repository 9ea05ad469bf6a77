import { describe, expect, it } from 'vitest'
import {
  AVATAR_PALETTE,
  avatarColor,
  chapterProgressPercent,
  dueLedgerEntries,
  worldRuleRows,
} from './chapterContextRules'

describe('chapterProgressPercent', () => {
  it.each([
    [0, 3000, 0],
    [null, 3000, 0],
    [1500, 3000, 50],
    [1499, 3000, 50],
    [4500, 3000, 100],
    [1000, 0, 0],
  ])('%s of %s words is %s%%', (words, target, expected) => {
    expect(chapterProgressPercent(words, target)).toBe(expected)
  })
})

describe('avatarColor', () => {
  it('is stable and wraps like a 32-bit integer', () => {
    expect(avatarColor('')).toBe(AVATAR_PALETTE[0])
    expect(avatarColor(null)).toBe(AVATAR_PALETTE[0])
    // "林羽": 0x6797 × 31 + 0x7fbd = 854 790, and 854 790 mod 8 = 6
    expect(avatarColor('林羽')).toBe(AVATAR_PALETTE[6])
    expect(avatarColor('林羽')).toBe(avatarColor('林羽'))
    // A long name overflows 32 bits and must wrap, not grow: the hash stays an integer.
    let hash = 0
    for (const unit of '长'.repeat(40)) hash = (Math.imul(hash, 31) + unit.charCodeAt(0)) | 0
    expect(avatarColor('长'.repeat(40))).toBe(AVATAR_PALETTE[Math.abs(hash) % 8])
  })
})

describe('dueLedgerEntries', () => {
  const entry = (id: string, suggested: number | null, importance = 'medium', flagged = false) => ({
    id,
    suggested_resolve_chapter: suggested,
    importance,
    is_priority_for_chapter: flagged,
  })
  it('with chapter 10 keeps what falls due by 12, flagged then by importance', () => {
    const entries = [
      entry('late', 20),
      entry('low', 12, 'low'),
      entry('crit', 11, 'critical'),
      entry('flag', 5, 'low', true),
      entry('none', null),
    ]
    expect(dueLedgerEntries(entries, 10).map((item) => item.id)).toEqual(['flag', 'crit', 'low'])
  })
  it('without a chapter keeps list order of those with a suggestion, at most 5', () => {
    const entries = [entry('a', 30), entry('b', null), ...['c', 'd', 'e', 'f', 'g'].map((id) => entry(id, 2))]
    expect(dueLedgerEntries(entries, null).map((item) => item.id)).toEqual(['a', 'c', 'd', 'e', 'f'])
  })
  it('keeps at most 6 with a chapter', () => {
    expect(
      dueLedgerEntries(
        Array.from({ length: 9 }, (_, i) => entry(`e${i}`, 3)),
        3,
      ),
    ).toHaveLength(6)
  })
})

describe('worldRuleRows', () => {
  it('lists only the rules that are set', () => {
    expect(worldRuleRows({ power_system: ' 灵力九境 ', physics_rules: '', magic_tech: '符箓' })).toEqual([
      { label: '力量体系', text: '灵力九境' },
      { label: '魔法/科技', text: '符箓' },
    ])
    expect(worldRuleRows(null)).toEqual([])
  })
})
