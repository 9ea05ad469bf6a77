import { describe, expect, it } from 'vitest'
import type { EvolutionSnapshot, GovernanceReport } from '../api/evolutionApi'
import {
  budgetLine,
  actionTypeLabel,
  characterStatusLabel,
  characterStatuses,
  conflictLevelLabel,
  cutText,
  debtLine,
  escapePointerToken,
  joinCut,
  overallTag,
  promiseScore,
  riskQueue,
  severityTagType,
  snapshotScore,
  snapshotStatusLabel,
  snapshotTagType,
  stateCharacterName,
  splitAnchors,
  statusPatch,
} from './storyEvolution'

const report = (severity: string, rate = 0.5): GovernanceReport => ({
  report_id: 'gov_1',
  chapter_number: 3,
  severity,
  promise_hit_rate: rate,
  review_status: 'open',
  issues: [{ code: 'promise_drift', severity, title: '承诺漂移', detail: '细节', suggestion: '' }],
})

const snapshot = (conflicts: EvolutionSnapshot['conflicts'] = [], status = 'active'): EvolutionSnapshot => ({
  snapshot_id: 's1',
  chapter_number: 2,
  schema_version: 'v2.0',
  status,
  ending_state: {},
  delta_actions: [],
  conflicts,
  source_refs: [],
})

describe('text cutting', () => {
  it.each([
    ['  a \n\t b  ', 10, 'a b'],
    ['前'.repeat(200), 170, '前'.repeat(170) + '...'],
    ['前'.repeat(170), 170, '前'.repeat(170)],
    [null, 5, ''],
  ])('cuts %s to %i', (text, limit, expected) => {
    expect(cutText(text as string | null, limit)).toBe(expected)
  })
  it('joins the non-empty parts with "；" before cutting', () => {
    expect(joinCut(['三幕', ' ', null, '快节奏'], 150)).toBe('三幕；快节奏')
  })
})

describe('the status patch', () => {
  it.each([
    ['张三', '/characters/张三/status'],
    ['a/b', '/characters/a~1b/status'],
    ['x~y', '/characters/x~0y/status'],
    ['~/', '/characters/~0~1/status'],
  ])('addresses %s', (key, path) => {
    expect(statusPatch(key, 'dead')).toEqual({ op: 'replace', path, value: 'dead' })
    expect(escapePointerToken(key)).toBe(path.slice('/characters/'.length, -'/status'.length))
  })
})

describe('the risk queue and the overall tag', () => {
  it.each([
    ['high', '需处理', 'error'],
    ['critical', '需处理', 'error'],
    ['medium', '有提醒', 'warning'],
  ])('a %s issue gives %s', (severity, text, type) => {
    expect(overallTag(riskQueue(report(severity), null))).toEqual({ text, type })
  })
  it('is ready without risks and lists conflicts after issues, at most 12', () => {
    expect(overallTag(riskQueue(null, snapshot()))).toEqual({ text: '可推进', type: 'success' })
    const conflicts = Array.from({ length: 20 }, (_, i) => ({
      message: `m${i}`,
      level: i === 0 ? 'blocking' : undefined,
    }))
    const risks = riskQueue(report('low'), snapshot(conflicts))
    expect(risks).toHaveLength(12)
    expect(risks[0]).toMatchObject({ kind: '治理', detail: '细节', type: 'warning' })
    expect(risks[1]).toMatchObject({ kind: '状态', title: 'Conflict', type: 'error' })
    expect(risks[2]?.type).toBe('warning')
  })
})

describe('scores and tags', () => {
  it('shows the promise hit rate as a clamped percentage', () => {
    expect(promiseScore(report('info', 0.456))).toEqual({ text: '46%', width: 46 })
    expect(promiseScore(report('info', 0.666)).text).toBe('67%')
    expect(promiseScore(report('info', 1.4))).toEqual({ text: '140%', width: 100 })
    expect(promiseScore(null)).toEqual({ text: '未评估', width: 0 })
  })
  it('names the latest snapshot and its conflicts', () => {
    expect(snapshotScore(snapshot())).toEqual({ text: '第 2 章', note: '连续性可回放' })
    expect(snapshotScore(snapshot([{ message: 'x' }]))).toEqual({ text: '第 2 章', note: '1 个冲突待处理' })
    expect(snapshotScore(null)).toEqual({ text: '未生成', note: '等待章节保存' })
  })
  it.each([
    ['critical', 'error'],
    ['high', 'error'],
    ['medium', 'warning'],
    ['low', 'info'],
    ['info', 'success'],
    [null, 'success'],
  ])('severity %s is coloured %s', (severity, type) => {
    expect(severityTagType(severity)).toBe(type)
  })
  it('colours the continuity tag by the snapshot', () => {
    expect(snapshotTagType(null)).toBe('default')
    expect(snapshotTagType(snapshot([], 'blocked'))).toBe('error')
    expect(snapshotTagType(snapshot([], 'stale'))).toBe('warning')
    expect(snapshotTagType(snapshot())).toBe('success')
  })
  it('names every stored status in Chinese and never shows an unknown stored word', () => {
    const shown = [
      ...characterStatuses.map(characterStatusLabel),
      characterStatusLabel(null),
      characterStatusLabel('zombie_mode'),
      ...['active', 'stale', 'blocked', 'odd_state', undefined].map(snapshotStatusLabel),
      ...['blocking', 'warning', undefined, 'x_level'].map(conflictLevelLabel),
    ]
    expect(shown).toEqual([
      '在世',
      '已死亡',
      '失踪',
      '生死未明',
      '重伤',
      '在世',
      '状态未明',
      '生效中',
      '待更新',
      '受阻',
      '状态未明',
      '未生成',
      '阻断',
      '提醒',
      '提醒',
      '提醒',
    ])
  })
  it('draws a state character by its name, never by a bare id, and action kinds in Chinese', () => {
    expect(stateCharacterName('novel-x-char-3', { name: '沈青' })).toBe('沈青')
    expect(stateCharacterName('守塔人', {})).toBe('守塔人')
    expect(stateCharacterName('novel-x-char-4', { name: '  ' })).toBe('未命名角色')
    expect(['SET_SCENE_STATE', 'COMPLETE_EVENT', 'SOMETHING_NEW', undefined].map(actionTypeLabel)).toEqual([
      '场景状态',
      '事件完成',
      '状态动作',
      '状态动作',
    ])
  })
  it('writes the budget line', () => {
    expect(budgetLine(null)).toBe('等待治理层生成下一章预算')
    expect(
      budgetLine({
        chapter_number: 4,
        allowed_reveal_level: 'hint',
        max_new_storylines: 0,
        max_debt_closures: 1,
        must_serve_promise_tags: [],
      }),
    ).toBe('第 4 章 · 揭秘 hint · 新线 0 · 债务 1')
  })
  it('splits anchors typed with mixed separators', () => {
    expect(splitAnchors('孤独、成长,救赎')).toEqual(['孤独', '成长', '救赎'])
    expect(splitAnchors(' ，\n')).toEqual([])
  })
})

describe('open debts in the cockpit', () => {
  it.each([
    [{ title: '旧约', debt_type: 'storyline', description: '未兑现' }, '旧约', '未兑现'],
    [{ title: '', debt_type: 'foreshadowing', evidence: '第3章埋下' }, 'foreshadowing', '第3章埋下'],
    [{ summary: '摘要', status: 'open' }, '摘要', 'open'],
    [{ id: 'd1' }, '未命名债务', ''],
  ])('reads %o', (debt, title, text) => {
    expect(debtLine(debt)).toEqual({ title, text })
  })
})

describe('guide cards', () => {
  it('keeps the order, cuts the premise to 170 and skips missing sources', async () => {
    const { guideCards } = await import('./storyEvolution')
    const cards = guideCards(
      { premise: '前'.repeat(200), locked_genre: '仙侠' },
      {
        characters: [
          { name: '林夜', core_motivation: '复仇' },
          { name: '沈秋', description: '配角' },
          { name: '无名' },
        ],
      },
      { core_conflict: '宗门之争', stage_plan: [{}, {}] },
    )
    expect(cards.map((card) => card.key)).toEqual([
      'genre-world',
      'premise',
      'plot-outline',
      'core-conflict',
      'characters',
    ])
    expect(cards[1]?.detail).toBe('前'.repeat(170) + '...')
    expect(cards[2]?.meta).toBe('2 阶段')
    expect(cards[4]).toMatchObject({ meta: '3 人', detail: '林夜：复仇；沈秋：配角；无名' })
    expect(guideCards(null, null, null)).toEqual([])
  })
})
