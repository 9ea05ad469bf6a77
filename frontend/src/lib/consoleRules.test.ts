import { describe, expect, it } from 'vitest'
import {
  type LlmProfile,
  maskKeyIn,
  withKeptKey,
  normalizePanel,
  parseJsonField,
  profileFieldErrors,
  profileFromPreset,
  removeProfile,
  runtimeLabel,
  uniqueName,
  blankProfile,
} from './llmProfiles'
import {
  cardVariables,
  categoryDisplayName,
  categorySections,
  checkImportText,
  exportFileName,
  flattenNodes,
  formatVersionTime,
  nodeMatches,
  partialImportWarning,
  shortSource,
} from './promptPlaza'
import { buildEngineConfig, defaultRoleForm, fontPreview, phaseThresholdError } from './settingsRules'

const stored = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  id,
  name,
  protocol: 'openai',
  api_key: 'sk-***',
  ...extra,
})

describe('model console data', () => {
  it('gives an answer without profiles one active profile named 新配置 and a mock runtime', () => {
    const panel = normalizePanel({ config: { version: 1, profiles: [{ name: 'no id' }] } })
    expect(panel.config.profiles).toHaveLength(1)
    expect(panel.config.profiles[0]?.name).toBe('新配置')
    expect(panel.config.active_profile_id).toBe(panel.config.profiles[0]?.id)
    expect(panel.runtime).toMatchObject({ source: 'mock', using_mock: true, reason: '尚未加载或未返回运行时摘要' })
  })

  it('reads fields inside data, repairs a dangling active id, and never keeps a stored key', () => {
    const panel = normalizePanel({
      data: {
        config: { active_profile_id: 'gone', profiles: [stored('a', 'A'), stored('b', 'B')] },
        runtime: { using_mock: false, model: 'm' },
      },
    })
    expect(panel.config.active_profile_id).toBe('a')
    expect(panel.config.profiles.map((profile) => profile.api_key)).toEqual(['', ''])
    expect(panel.runtime).toMatchObject({ using_mock: false, model: 'm', source: 'mock' })
    expect(runtimeLabel(panel.runtime)).toBe('已配置')
    expect(runtimeLabel({ ...panel.runtime, using_mock: true })).toBe('MockProvider')
    expect(maskKeyIn('401 for key sk-test-123456789', 'sk-test-123456789')).toBe('401 for key sk-t***6789')
  })

  it("sends the stored key's mask for an empty key field and a typed key as typed", () => {
    const panel = normalizePanel({ config: { profiles: [stored('a', 'A')] } })
    const profile = panel.config.profiles[0]!
    expect(withKeptKey(profile, panel.keptKeys).api_key).toBe('sk-***')
    expect(withKeptKey({ ...profile, api_key: 'sk-typed' }, panel.keptKeys).api_key).toBe('sk-typed')
    expect(withKeptKey({ ...profile, id: 'new' }, panel.keptKeys).api_key).toBe('')
  })

  it('names profiles uniquely, also when a preset is imported twice', () => {
    const preset = {
      key: 'p',
      label: '网关',
      protocol: 'anthropic' as const,
      default_base_url: 'https://x',
      default_model: 'm',
      description: '',
    }
    const first = profileFromPreset(preset, [])
    const second = profileFromPreset(preset, [first])
    expect([first.name, second.name]).toEqual(['网关', '网关 2'])
    expect(second).toMatchObject({ protocol: 'anthropic', base_url: 'https://x', model: 'm', preset_key: 'p' })
    expect(uniqueName('  ', [])).toBe('新配置')
  })

  it.each([
    ['', {}],
    ['{"X-Team": "a"}', { 'X-Team': 'a' }],
    ['["a"]', undefined, 'extra_headers 格式错误：extra_headers 必须是 JSON 对象'],
    ['{oops', undefined, 'extra_headers 格式错误：'],
  ])('pass-through text %j', (input, value, error?: string) => {
    const result = parseJsonField('extra_headers', input)
    expect(result.value).toEqual(value)
    if (error) expect(result.error?.startsWith(error)).toBe(true)
  })

  it('flags each bad field and nothing on a good profile', () => {
    expect(profileFieldErrors(blankProfile())).toEqual({})
    const bad = {
      ...blankProfile(),
      name: ' ',
      base_url: 'api.example.com/v1',
      temperature: 2.5,
      max_tokens: 0,
      timeout_seconds: 0,
    }
    expect(Object.keys(profileFieldErrors(bad)).sort()).toEqual([
      'base_url',
      'max_tokens',
      'name',
      'temperature',
      'timeout_seconds',
    ])
    const cleared = {
      ...blankProfile(),
      temperature: null,
      max_tokens: null,
      timeout_seconds: null,
    } as unknown as LlmProfile
    expect(Object.keys(profileFieldErrors(cleared)).sort()).toEqual(['max_tokens', 'temperature', 'timeout_seconds'])
  })

  it('refuses to delete the last profile and hands the active mark to the first', () => {
    const config = normalizePanel({
      config: { active_profile_id: 'b', profiles: [stored('a', 'A'), stored('b', 'B')] },
    }).config
    expect(removeProfile(config, 'b')?.active_profile_id).toBe('a')
    expect(removeProfile(removeProfile(config, 'b')!, 'a')).toBeUndefined()
  })
})

describe('engine section', () => {
  const forms = {
    main: { ...defaultRoleForm('main'), model: 'w' },
    economy: { ...defaultRoleForm('economy'), model: 'e' },
    kg: defaultRoleForm('kg'),
  }
  const answer = {
    config: {
      active_profile_id: 'x',
      profiles: [
        stored('x', 'DeepSeek', { extra_body: { a: 1 } }),
        stored('e', '经济模型'),
        stored('k', '知识图谱'),
        stored('o', '其他'),
      ],
    },
  }

  it('unified mode keeps every other profile but drops the economy and graph roles; the empty key keeps the stored one', () => {
    const config = buildEngineConfig(answer, false, forms, 7)
    expect(config.profiles.map((p) => p.id)).toEqual(['x', 'o'])
    // The empty key field sends back the stored key's mask, which the backend keeps the stored key for.
    expect(config.profiles[0]).toMatchObject({ name: '主力模型', model: 'w', api_key: 'sk-***', extra_body: { a: 1 } })
    expect(
      buildEngineConfig(answer, false, { ...forms, main: { ...forms.main, api_key: 'sk-new' } }, 7).profiles[0]
        ?.api_key,
    ).toBe('sk-new')
    expect(config).toMatchObject({ version: 1, endpoint_mode: 'unified', active_profile_id: 'x' })
  })

  it('independent mode replaces the role profiles by name and makes missing ones', () => {
    const config = buildEngineConfig(
      { config: { profiles: [stored('e', '经济模型'), stored('m', '主力模型')] } },
      true,
      forms,
      7,
    )
    expect(config.profiles.map((p) => [p.id, p.name, p.model])).toEqual([
      ['e', '经济模型', 'e'],
      ['m', '主力模型', 'w'],
      ['kg-ind-7', '知识图谱模型', ''],
    ])
    expect(buildEngineConfig({ config: { profiles: [] } }, false, forms, 7).profiles.map((p) => p.id)).toEqual([
      'main-default',
    ])
    expect(config.endpoint_mode).toBe('independent')
  })
})

describe('phase thresholds and font preview', () => {
  it.each([
    [null, null, undefined],
    [1, null, '「铺陈 → 收束」须在 0 与 1 之间（不含端点）。'],
    [0.5, 1.2, '「收束 → 着陆」须在 0 与 1 之间（可等于 1）。'],
    [0.8, 0.8, '「铺陈 → 收束」须小于「收束 → 着陆」。'],
    [0.95, null, '「铺陈 → 收束」须小于实际着陆阈值（当前另一项为空，内置着陆为 0.92）。'],
    [null, 0.7, '「收束 → 着陆」须大于实际铺陈阈值（当前另一项为空，内置铺陈切换点为 0.75）。'],
    [0.6, 1, undefined],
  ])('converge %s, land %s', (converge, land, message) => {
    expect(phaseThresholdError(converge, land)).toBe(message)
  })

  it.each([
    [1.25, '1,500', '1,020'],
    [1.125, '1,800', '1,224'],
    [1, '2,000', '1,360'],
  ])('factor %s previews %s', (factor, target, count) => {
    expect(fontPreview(factor)).toEqual({ target, count })
  })
})

describe('prompt plaza', () => {
  const node = (extra: Record<string, unknown>) => ({
    id: 'i',
    node_key: 'k',
    name: 'n',
    category: 'generation',
    ...extra,
  })

  it('flattens nodes by category and finds a search text in any field, ignoring case', () => {
    const nodes = flattenNodes({
      generation: [node({ name: 'JSON 修复' }), node({ tags: ['Json'] })],
      audit: [node({ category: 'audit', source: 'builtin:x.json' }), node({ category: 'audit' })],
    })
    expect(nodes).toHaveLength(4)
    expect(nodes.filter((item) => nodeMatches(item, ' json ')).length).toBe(3)
  })

  it('names a category without its symbol and orders sections by the categories', () => {
    expect(categoryDisplayName('✍️ 生成')).toBe('生成')
    const nodes = flattenNodes([node({ category: 'b' }), node({ category: 'a' }), node({ category: 'z' })])
    const sections = categorySections(
      nodes,
      [
        { key: 'a', name: '🅰 甲', color: '', count: 1 },
        { key: 'b', name: '乙', color: '', count: 1 },
      ],
      '',
    )
    expect(sections.map((section) => section.title)).toEqual(['甲', '乙', 'z'])
    expect(categorySections(nodes, [], 'a').map((section) => section.key)).toEqual(['a'])
  })

  it('shortens card texts', () => {
    expect(cardVariables(['a', 'b', 'c', 'd', 'e'])).toEqual({ shown: ['{a}', '{b}', '{c}'], more: 2 })
    expect(shortSource('pkg:short')).toBe('short')
    expect(shortSource(`pkg:${'x'.repeat(40)}`)).toBe(`...${'x'.repeat(30)}`)
    expect(formatVersionTime('not a time at all, clearly')).toBe('not a time at al')
    expect(exportFileName(new Date('2026-03-04T23:59:00Z'))).toBe('prompts-backup-2026-03-04.json')
  })

  it.each([
    ['[1, 2]', 'JSON 中需包含 prompts 数组'],
    ['{"items": []}', 'JSON 中需包含 prompts 数组'],
    ['{"prompts": [', '文件不是有效的 JSON'],
    ['{"prompts": []}', undefined],
  ])('import text %j', (content, error) => {
    expect(checkImportText(content).error).toBe(error)
  })

  it('refuses a file over 20 MB before reading it as JSON, and reports partial imports', () => {
    expect(checkImportText('{"prompts": []}', 20 * 1024 * 1024 + 1).error).toBe('文件超过 20 MB，无法导入')
    expect(partialImportWarning({ errors: ['a', 'b', 'c', 'd'] })).toBe('部分条目未导入：a；b；c')
    expect(partialImportWarning({ errors: [] })).toBeUndefined()
  })
})
