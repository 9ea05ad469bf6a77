/** Rules of the application settings: the font preview, the phase thresholds and the engine's role profiles. */
import {
  blankProfile,
  normalizePanel,
  withKeptKey,
  type LlmConfig,
  type LlmProfile,
  type LlmProtocol,
} from './llmProfiles'

export const BUILTIN_CONVERGE = 0.75
export const BUILTIN_LAND = 0.92

export function fontPreview(factor: number): { target: string; count: string } {
  if (factor >= 1.2) return { target: '1,500', count: '1,020' }
  if (factor >= 1.1) return { target: '1,800', count: '1,224' }
  return { target: '2,000', count: '1,360' }
}

const given = (value: number | null | undefined): value is number => typeof value === 'number' && Number.isFinite(value)

/** The first rule the two thresholds break, in the order the author reads them; nothing when both may be saved. */
export function phaseThresholdError(
  converge: number | null | undefined,
  land: number | null | undefined,
): string | undefined {
  if (given(converge) && !(converge > 0 && converge < 1)) return '「铺陈 → 收束」须在 0 与 1 之间（不含端点）。'
  if (given(land) && !(land > 0 && land <= 1)) return '「收束 → 着陆」须在 0 与 1 之间（可等于 1）。'
  if (given(converge) && given(land) && !(converge < land)) return '「铺陈 → 收束」须小于「收束 → 着陆」。'
  if (given(converge) && !given(land) && !(converge < BUILTIN_LAND)) {
    return `「铺陈 → 收束」须小于实际着陆阈值（当前另一项为空，内置着陆为 ${BUILTIN_LAND}）。`
  }
  if (!given(converge) && given(land) && !(BUILTIN_CONVERGE < land)) {
    return `「收束 → 着陆」须大于实际铺陈阈值（当前另一项为空，内置铺陈切换点为 ${BUILTIN_CONVERGE}）。`
  }
  return undefined
}

export type EngineRole = 'main' | 'economy' | 'kg'

export const engineRoles: ReadonlyArray<{
  role: EngineRole
  name: string
  tab: string
  hint: string
  tag: string
  title: string
  temperature: number
  idPrefix: string
}> = [
  {
    role: 'main',
    name: '主力模型',
    tab: '主力',
    hint: '写作',
    tag: '写作 · 分析 · 规划',
    title: '主力模型',
    temperature: 0.7,
    idPrefix: 'main',
  },
  {
    role: 'economy',
    name: '经济模型',
    tab: '经济',
    hint: '批量',
    tag: '批量 · 嵌入',
    title: '经济模型',
    temperature: 0.5,
    idPrefix: 'cheap',
  },
  {
    role: 'kg',
    name: '知识图谱模型',
    tab: '图谱',
    hint: '抽取',
    tag: '关系条目抽取',
    title: '知识图谱',
    temperature: 0.3,
    idPrefix: 'kg',
  },
]

export interface RoleForm {
  protocol: LlmProtocol
  api_key: string
  base_url: string
  model: string
  temperature: number
  max_tokens: number
  timeout_seconds: number
}

export const defaultRoleForm = (role: EngineRole): RoleForm => ({
  protocol: 'openai',
  api_key: '',
  base_url: '',
  model: '',
  temperature: engineRoles.find((item) => item.role === role)?.temperature ?? 0.7,
  max_tokens: 16000,
  timeout_seconds: 300,
})

const isEconomy = (name: string) =>
  name.includes('经济') && (name.includes('模型') || name.toLowerCase().includes('cheap'))
const isKnowledgeGraph = (name: string) => name.includes('知识') && name.includes('图谱')

/** The stored profile that plays a role, by name first. */
export function findRoleProfile(config: LlmConfig, role: EngineRole): LlmProfile | undefined {
  const profiles = config.profiles
  if (role === 'main') {
    return (
      profiles.find((p) => p.name === '主力模型') ??
      profiles.find((p) => p.id === config.active_profile_id) ??
      profiles[0]
    )
  }
  if (role === 'economy') return profiles.find((p) => p.name === '经济模型') ?? profiles.find((p) => isEconomy(p.name))
  return profiles.find((p) => p.name === '知识图谱模型') ?? profiles.find((p) => isKnowledgeGraph(p.name))
}

export function roleFormOf(profile: LlmProfile | undefined, role: EngineRole): RoleForm {
  const form = defaultRoleForm(role)
  if (!profile) return form
  return {
    ...form,
    protocol: profile.protocol,
    base_url: profile.base_url,
    model: profile.model,
    temperature: profile.temperature,
    max_tokens: profile.max_tokens,
    timeout_seconds: profile.timeout_seconds,
  }
}

function buildRoleProfile(found: LlmProfile | undefined, role: EngineRole, form: RoleForm, now: number): LlmProfile {
  const meta = engineRoles.find((item) => item.role === role)!
  const base = found ?? blankProfile(meta.name)
  const id = found?.id ?? (role === 'main' ? 'main-default' : `${meta.idPrefix}-ind-${now}`)
  return {
    ...base,
    id,
    name: meta.name,
    protocol: form.protocol,
    base_url: form.base_url.trim(),
    api_key: form.api_key,
    model: form.model.trim(),
    temperature: form.temperature,
    max_tokens: form.max_tokens,
    timeout_seconds: Math.round(form.timeout_seconds),
  }
}

function placeProfile(profiles: LlmProfile[], profile: LlmProfile, first: boolean): LlmProfile[] {
  const byId = profiles.findIndex((p) => p.id === profile.id)
  const index = byId >= 0 ? byId : profiles.findIndex((p) => p.name === profile.name)
  if (index >= 0) return profiles.map((p, i) => (i === index ? profile : p))
  return first ? [profile, ...profiles] : [...profiles, profile]
}

/** The configuration the engine section saves, from the freshly read one and the role forms. */
export function buildEngineConfig(
  readAnswer: unknown,
  independent: boolean,
  forms: Record<EngineRole, RoleForm>,
  now = Date.now(),
): LlmConfig {
  const { config, keptKeys } = normalizePanel(readAnswer)
  // A configuration without profiles comes back with a made-up one; it must not lend the main role its id.
  const stored = (readAnswer as { config?: { profiles?: unknown } } | null)?.config?.profiles
  const hadProfiles = Array.isArray(stored) && stored.length > 0
  let profiles = hadProfiles ? [...config.profiles] : []
  const main = buildRoleProfile(hadProfiles ? findRoleProfile(config, 'main') : undefined, 'main', forms.main, now)
  profiles = placeProfile(profiles, main, true)
  if (!independent) {
    profiles = profiles.filter(
      (p) =>
        p.id === main.id ||
        !(p.name === '经济模型' || p.name === '知识图谱模型' || isEconomy(p.name) || isKnowledgeGraph(p.name)),
    )
  } else {
    for (const role of ['economy', 'kg'] as const) {
      const found = findRoleProfile({ ...config, profiles }, role)
      profiles = placeProfile(profiles, buildRoleProfile(found, role, forms[role], now), false)
    }
  }
  profiles = profiles.map((profile) => withKeptKey(profile, keptKeys))
  return {
    ...config,
    version: 1,
    endpoint_mode: independent ? 'independent' : 'unified',
    active_profile_id: main.id,
    profiles,
  }
}

/** Generation-preference keys and their defaults, per section. */
export const writingPrefDefaults = { phase_display_mode: false, inline_prose_aggregation_enabled: false } as const
export const autopilotPrefDefaults = {
  pause_after_each_chapter_audit: false,
  audit_pause_on_hard_fail: false,
  audit_pause_on_anti_ai_severe: false,
} as const

export function prefValue(prefs: Record<string, unknown> | null | undefined, key: string, fallback: boolean): boolean {
  const value = prefs?.[key]
  return typeof value === 'boolean' ? value : fallback
}

export const thresholdOf = (prefs: Record<string, unknown> | null | undefined, key: string): number | null => {
  const value = prefs?.[key]
  return typeof value === 'number' && Number.isFinite(value) ? value : null
}
