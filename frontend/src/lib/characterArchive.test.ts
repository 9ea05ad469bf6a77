import { describe, expect, it } from 'vitest'
import {
  candidateText,
  castSummary,
  confidencePercent,
  contextForAuthor,
  contextPreview,
  coreBelief,
  growthPoints,
  hiddenFaceLocked,
  memoryTypeLabel,
  mentalStateClass,
  nameBadge,
  normalizeRole,
  profileTier,
  roleOf,
  schedulingLogLines,
  stateText,
  taboos,
  tierInfo,
  voiceOf,
  woundsOf,
} from './characterArchive'

describe('role tiers', () => {
  it.each([
    ['hero', 'PROTAGONIST'],
    ['HERO', 'PROTAGONIST'],
    [' Lead ', 'PROTAGONIST'],
    ['protagonist', 'PROTAGONIST'],
    ['Supporting', 'SUPPORTING'],
    ['secondary', 'SUPPORTING'],
    ['MINOR', 'MINOR'],
    ['cameo', 'MINOR'],
    ['', 'MINOR'],
    [null, 'MINOR'],
    ['villain', 'MINOR'],
    // the bible's own Chinese role words
    ['主角', 'PROTAGONIST'],
    [' 男主角 ', 'PROTAGONIST'],
    ['主人公', 'PROTAGONIST'],
    ['女主的配角', 'SUPPORTING'],
    ['导师', 'SUPPORTING'],
    ['对手', 'SUPPORTING'],
    ['配角', 'SUPPORTING'],
    ['龙套', 'MINOR'],
    ['路人甲', 'MINOR'],
  ])('%s → %s', (role, tier) => expect(normalizeRole(role)).toBe(tier))

  it('reads the role the wizard put at the head of a bible description when the character has none', () => {
    expect(roleOf({ role: ' 导师 ', description: '主角 - 少年' })).toBe('导师')
    expect(roleOf({ description: '主角 - 少年剑客' })).toBe('主角')
    expect(roleOf({ description: '隐居的剑客，主角的引路人' })).toBe('')
    expect(tierInfo(roleOf({ description: '主角 - 少年剑客' })).label).toBe('主角')
    expect(tierInfo(roleOf({ description: '导师 - 隐居的剑客，主角的引路人' })).label).toBe('配角')
    expect(profileTier({ role: '', description: '主角 - 少年' }, { role: 'minor' })).toBe('PROTAGONIST')
    expect(profileTier({ description: '隐居的剑客' }, { role: 'supporting' })).toBe('SUPPORTING')
  })

  it('uses the caller colour for minor and the brand fallback for protagonists', () => {
    expect(tierInfo('hero').color).toBe('#2563eb')
    expect(tierInfo('hero', { brand: '#111111' }).color).toBe('#111111')
    expect(tierInfo('x', { muted: '#999999' }, '#123456')).toMatchObject({
      label: '龙套',
      color: '#123456',
      badge: '群',
      order: 2,
    })
    expect(tierInfo('support')).toMatchObject({ label: '配角', color: '#f59e0b', badge: '配' })
  })
})

describe('mental state', () => {
  it.each([
    ['', 'normal'],
    ['normal', 'normal'],
    ['NORMAL', 'normal'],
    ['深夜焦虑', 'danger'],
    ['绝望', 'danger'],
    ['悲伤', 'warning'],
    ['压抑的愤怒', 'warning'],
    ['兴奋', 'active'],
  ])('%s is %s', (state, kind) => expect(mentalStateClass(state)).toBe(kind))

  it('falls back to the projection summary when the bible says NORMAL', () => {
    const text = stateText({ mental_state: 'Normal' }, { current_state: { summary: ' 焦虑难眠 ' } })
    expect(text).toBe('焦虑难眠')
    expect(mentalStateClass(text)).toBe('danger')
    expect(stateText({ mental_state: ' 悲伤 ' }, null)).toBe('悲伤')
    expect(stateText(null, null)).toBe('')
  })
})

describe('derived values', () => {
  it('takes belief and taboos from the bible first, else the psyche', () => {
    expect(coreBelief({ core_belief: '' }, { core_belief: '守诺' })).toBe('')
    expect(coreBelief({}, { core_belief: ' 守诺 ' })).toBe('守诺')
    expect(taboos({ moral_taboos: ['不杀', ''] }, { taboo: 'x' })).toEqual(['不杀'])
    expect(taboos({ moral_taboos: [] }, { taboo: '不杀；；不欺;不弃' })).toEqual(['不杀', '不欺', '不弃'])
  })

  it('reads wounds from scars, then the bible, then the psyche text', () => {
    expect(woundsOf({}, {}, { active_scars: [{ source_event: '灭门', impact: '畏火' }, {}] })).toEqual([
      { trigger: '灭门', effect: '畏火', description: '畏火' },
    ])
    expect(woundsOf({ active_wounds: [{ trigger: '雷', effect: '躲' }, {}] }, {}, {})).toEqual([
      { trigger: '雷', effect: '躲', description: '' },
    ])
    expect(woundsOf({}, { wound: '师父之死 → 不信任何人' }, {})).toEqual([
      { trigger: '师父之死', effect: '不信任何人', description: '' },
    ])
    expect(woundsOf({}, { wound: '幼年流离' }, {})).toEqual([{ trigger: '', effect: '', description: '幼年流离' }])
    expect(woundsOf({}, {}, {})).toEqual([])
  })

  it('reads growth points from the arc, dropping chapter 0, else the psyche timeline', () => {
    expect(
      growthPoints({}, { emotional_arc: [{ chapter: 3, trigger: '败北', emotion: '不甘' }, { emotion: '无章' }] }),
    ).toEqual([{ chapter: 3, event: '败北', label: '不甘' }])
    expect(
      growthPoints(
        { evolution_timeline: [{ trigger_chapter: 5, trigger_event: '背叛', changed_fields: ['core_belief', 'x'] }] },
        {},
      ),
    ).toEqual([{ chapter: 5, event: '背叛', label: '信念转变，x' }])
  })

  it('reads the voice from the bible, else the projection', () => {
    expect(voiceOf({ voice_profile: { style: '冷', speech_tempo: 'slow', catchphrases: ['罢了', ''] } }, {})).toEqual({
      attributes: [
        { label: '风格', value: '冷' },
        { label: '节奏', value: '舒缓' },
      ],
      catchphrases: ['罢了'],
      metaphors: [],
    })
    expect(voiceOf({}, { voice_fingerprint: { sentence_pattern: '短句' } }).attributes).toEqual([
      { label: '句式', value: '短句' },
    ])
  })

  it('gives a candidate its first present text', () => {
    expect(candidateText({ payload: { impact: '', description: 'x' } })).toBe('')
    expect(candidateText({ payload: {}, text_span: '旧剑' })).toBe('旧剑')
    expect(candidateText({ payload: {} })).toBe('（空候选）')
    expect(confidencePercent(0.826)).toBe('83%')
    expect(confidencePercent(undefined)).toBe('0%')
    expect(memoryTypeLabel(' scar ')).toBe('创伤')
    expect(memoryTypeLabel('other')).toBe('other')
  })

  it('counts the cast per tier', () => {
    expect(
      castSummary([
        { importance: 'major' },
        { importance: 'normal', needs_review: true },
        { importance: 'minor' },
        { importance: 'normal' },
      ]),
    ).toEqual({ major: 1, normal: 2, minor: 1, review: 1 })
    expect(nameBadge('')).toBe('?')
    expect(nameBadge('林夜')).toBe('林')
  })
})

describe('context preview', () => {
  const hero = {
    name: '林夜',
    public_profile: '',
    description: '剑'.repeat(150),
    hidden_profile: '前朝皇子',
    reveal_chapter: 8,
    mental_state: '愤怒',
    mental_state_reason: '被骗',
    verbal_tic: '罢了',
    core_belief: '守诺',
    moral_taboos: ['不杀'],
    voice_profile: { style: '冷' },
  }

  it('withholds the hidden face before its chapter and cuts a long description', () => {
    const preview = contextPreview(hero, null, null, 5)
    expect(preview.split('\n')).toEqual([
      '- 林夜:',
      '剑'.repeat(100) + '…',
      '[隐藏面] 第 8 章后揭示',
      '心理: 愤怒（被骗）',
      '口头禅: 罢了',
      'T0·信念: 守诺',
      'T0·禁忌: 不杀',
      'T0·声线: 风格·冷',
    ])
    expect(hiddenFaceLocked(hero, 5)).toBe(true)
    expect(hiddenFaceLocked(hero, 8)).toBe(false)
    expect(hiddenFaceLocked(hero, null)).toBe(false)
  })

  it('shows the hidden face from its chapter on', () => {
    expect(contextPreview(hero, null, null, 8)).toContain('[隐藏面] 前朝皇子')
    expect(contextPreview(null, null, null, 8)).toBe('')
  })

  it('falls back to the psyche voice tag and joins wounds', () => {
    const preview = contextPreview(
      { name: '甲', mental_state: 'NORMAL' },
      { voice_tag: '沙哑', wound: '火 → 怕' },
      null,
      1,
    )
    expect(preview).toBe('- 甲:\nT0·创伤: 火 → 怕\nT0·声线: 沙哑')
  })
})

describe("the kernel's scheduling as the author reads it", () => {
  it('labels its figures, says whether the chapter is linked, and never shows an id or a route', () => {
    const log = [
      'known_characters=3',
      'existing_slots=0',
      'selected=2',
      'new_candidates=1',
      'chapter_node_id=node-8f2a',
      'kernel_route=character-scheduler',
    ]
    expect(schedulingLogLines(log)).toEqual([
      '圣经中的角色：3',
      '本章已有出场：0',
      '本次选入：2',
      '新角色候选：1',
      '本章已关联叙事结构节点',
    ])
    expect(schedulingLogLines(['chapter_node_id=missing'])).toEqual(['本章尚未关联叙事结构节点'])
    expect(schedulingLogLines(['输入角色: 4'])).toEqual(['输入角色: 4'])
  })

  it('drops the tier codes from the context headings', () => {
    expect(contextForAuthor('【T0_CHARACTER_LOCK｜本章绝对锁定角色】\n沈舟\n【T2_CAST_PERMISSION｜出场许可】')).toBe(
      '【本章绝对锁定角色】\n沈舟\n【出场许可】',
    )
  })
})
