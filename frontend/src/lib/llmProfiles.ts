/**
 * The model console's data: connection profiles, presets and the runtime summary, normalised from the backend's
 * answer, plus the checks that run before anything is sent. Stored keys never come back from the backend, so every
 * key field starts empty; an empty key on save or test means "keep the stored one".
 */

export type LlmProtocol = 'openai' | 'anthropic' | 'gemini'

export interface LlmProfile {
  id: string
  name: string
  preset_key: string
  protocol: LlmProtocol
  base_url: string
  api_key: string
  model: string
  temperature: number
  max_tokens: number
  timeout_seconds: number
  extra_headers: Record<string, unknown>
  extra_query: Record<string, unknown>
  extra_body: Record<string, unknown>
  notes: string
  use_legacy_chat_completions: boolean
}

export interface LlmConfig {
  version: number
  active_profile_id: string
  profiles: LlmProfile[]
  [key: string]: unknown
}

export interface LlmPreset {
  key: string
  label: string
  protocol: LlmProtocol
  default_base_url: string
  default_model: string
  description: string
}

export interface RuntimeSummary {
  source: string
  active_profile_id: string
  active_profile_name: string
  protocol: string
  model: string
  base_url: string
  using_mock: boolean
  reason: string
}

export interface PanelData {
  config: LlmConfig
  presets: LlmPreset[]
  runtime: RuntimeSummary
  /** The backend's masked form of each stored key, by profile id: sent back in place of an empty field, it keeps
   * the stored key (an empty key would replace it with nothing). Never shown. */
  keptKeys: Record<string, string>
}

export const CUSTOM_PRESET_KEY = 'custom-openai-compatible'
export const DEFAULT_PROFILE_NAME = '新配置'
export const JSON_FIELDS = ['extra_headers', 'extra_query', 'extra_body'] as const
export type JsonField = (typeof JSON_FIELDS)[number]

export const protocolOptions: ReadonlyArray<{ value: LlmProtocol; label: string }> = [
  { value: 'openai', label: 'OpenAI 兼容' },
  { value: 'anthropic', label: 'Anthropic / Claude 兼容' },
  { value: 'gemini', label: 'Gemini' },
]

export const defaultRuntime = (): RuntimeSummary => ({
  source: 'mock',
  active_profile_id: '',
  active_profile_name: '',
  protocol: '',
  model: '',
  base_url: '',
  using_mock: true,
  reason: '尚未加载或未返回运行时摘要',
})

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)
const text = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback)
const number = (value: unknown, fallback: number): number =>
  typeof value === 'number' && Number.isFinite(value) ? value : fallback
const protocolOf = (value: unknown): LlmProtocol => (value === 'anthropic' || value === 'gemini' ? value : 'openai')

export function newProfileId(now = Date.now()): string {
  const crypto = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto
  return typeof crypto?.randomUUID === 'function' ? crypto.randomUUID() : `profile-${now}`
}

export function blankProfile(name = DEFAULT_PROFILE_NAME): LlmProfile {
  return {
    id: newProfileId(),
    name,
    preset_key: CUSTOM_PRESET_KEY,
    protocol: 'openai',
    base_url: '',
    api_key: '',
    model: '',
    temperature: 0.7,
    max_tokens: 16000,
    timeout_seconds: 300,
    extra_headers: {},
    extra_query: {},
    extra_body: {},
    notes: '',
    use_legacy_chat_completions: false,
  }
}

/** A profile as the console edits it; the key is always blank because the backend never sends it. */
export function normalizeProfile(raw: Record<string, unknown>): LlmProfile {
  const base = blankProfile()
  return {
    id: text(raw.id),
    name: text(raw.name, base.name),
    preset_key: text(raw.preset_key, CUSTOM_PRESET_KEY) || CUSTOM_PRESET_KEY,
    protocol: protocolOf(raw.protocol),
    base_url: text(raw.base_url),
    api_key: '',
    model: text(raw.model),
    temperature: number(raw.temperature, base.temperature),
    max_tokens: number(raw.max_tokens, base.max_tokens),
    timeout_seconds: number(raw.timeout_seconds, base.timeout_seconds),
    extra_headers: isRecord(raw.extra_headers) ? raw.extra_headers : {},
    extra_query: isRecord(raw.extra_query) ? raw.extra_query : {},
    extra_body: isRecord(raw.extra_body) ? raw.extra_body : {},
    notes: text(raw.notes),
    use_legacy_chat_completions: raw.use_legacy_chat_completions === true,
  }
}

function normalizePreset(raw: unknown): LlmPreset | undefined {
  if (!isRecord(raw) || typeof raw.key !== 'string') return undefined
  return {
    key: raw.key,
    label: text(raw.label, raw.key),
    protocol: protocolOf(raw.protocol),
    default_base_url: text(raw.default_base_url),
    default_model: text(raw.default_model),
    description: text(raw.description),
  }
}

/** The backend's answer as panel data: fields may sit inside `data`; a config always has at least one profile. */
export function normalizePanel(answer: unknown): PanelData {
  let source = isRecord(answer) ? answer : {}
  if (!('config' in source) && isRecord(source.data)) source = source.data
  const rawConfig = isRecord(source.config) ? source.config : {}
  const profiles = (Array.isArray(rawConfig.profiles) ? rawConfig.profiles : [])
    .filter((item): item is Record<string, unknown> => isRecord(item) && typeof item.id === 'string' && item.id !== '')
    .map(normalizeProfile)
  const first = profiles[0] ?? blankProfile()
  if (profiles.length === 0) profiles.push(first)
  const activeId = text(rawConfig.active_profile_id)
  const config: LlmConfig = {
    ...rawConfig,
    version: number(rawConfig.version, 1),
    active_profile_id: profiles.some((profile) => profile.id === activeId) ? activeId : first.id,
    profiles,
  }
  const presets = (Array.isArray(source.presets) ? source.presets : [])
    .map(normalizePreset)
    .filter((item): item is LlmPreset => !!item)
  const runtime = {
    ...defaultRuntime(),
    ...(isRecord(source.runtime) ? (source.runtime as Partial<RuntimeSummary>) : {}),
  }
  const keptKeys: Record<string, string> = {}
  for (const item of Array.isArray(rawConfig.profiles) ? rawConfig.profiles : []) {
    if (isRecord(item) && typeof item.id === 'string' && typeof item.api_key === 'string' && item.api_key !== '')
      keptKeys[item.id] = item.api_key
  }
  return { config, presets, runtime, keptKeys }
}

/** A profile as it is sent: an empty key field stands for the stored key, a typed one replaces it. */
export const withKeptKey = (profile: LlmProfile, keptKeys: Readonly<Record<string, string>>): LlmProfile =>
  profile.api_key ? profile : { ...profile, api_key: keptKeys[profile.id] ?? '' }

/** A trimmed name no other profile uses: "名" → "名 2" → "名 3" … */
export function uniqueName(wanted: string, profiles: readonly LlmProfile[], ownId?: string): string {
  const base = wanted.trim() || DEFAULT_PROFILE_NAME
  const taken = new Set(profiles.filter((profile) => profile.id !== ownId).map((profile) => profile.name))
  if (!taken.has(base)) return base
  let suffix = 2
  while (taken.has(`${base} ${suffix}`)) suffix += 1
  return `${base} ${suffix}`
}

export function profileFromPreset(preset: LlmPreset | undefined, profiles: readonly LlmProfile[]): LlmProfile {
  const profile = blankProfile()
  if (preset) {
    profile.preset_key = preset.key
    profile.protocol = preset.protocol
    profile.base_url = preset.default_base_url
    profile.model = preset.default_model
  }
  profile.name = uniqueName(preset?.label ?? DEFAULT_PROFILE_NAME, profiles)
  return profile
}

export const formatJsonField = (value: Record<string, unknown>): string =>
  Object.keys(value).length ? JSON.stringify(value, null, 2) : ''

/** One pass-through field from its editor text: empty is `{}`, anything else must be a JSON object. */
export function parseJsonField(
  field: JsonField,
  editorText: string,
): { value?: Record<string, unknown>; error?: string } {
  if (!editorText.trim()) return { value: {} }
  let parsed: unknown
  try {
    parsed = JSON.parse(editorText)
  } catch (error) {
    return { error: `${field} 格式错误：${error instanceof Error ? error.message : String(error)}` }
  }
  if (!isRecord(parsed)) return { error: `${field} 格式错误：${field} 必须是 JSON 对象` }
  return { value: parsed }
}

const HAS_SCHEME = /^https?:\/\/\S+$/i
const finite = (value: unknown): number | undefined =>
  typeof value === 'number' && Number.isFinite(value) ? value : undefined

/** Field messages for bad input; an empty map means the profile may be sent. */
export function profileFieldErrors(profile: LlmProfile): Partial<Record<keyof LlmProfile, string>> {
  const errors: Partial<Record<keyof LlmProfile, string>> = {}
  if (!profile.name.trim()) errors.name = '请输入配置名称'
  if (profile.base_url.trim() && !HAS_SCHEME.test(profile.base_url.trim()))
    errors.base_url = 'Base URL 须以 http:// 或 https:// 开头'
  // A cleared number field holds null, which must not pass as 0.
  const temperature = finite(profile.temperature)
  if (temperature === undefined || temperature < 0 || temperature > 2)
    errors.temperature = 'temperature 须在 0 到 2 之间'
  if (!(Number.isInteger(profile.max_tokens) && profile.max_tokens >= 1))
    errors.max_tokens = 'max_tokens 须为不小于 1 的整数'
  const timeout = finite(profile.timeout_seconds)
  if (timeout === undefined || timeout < 1) errors.timeout_seconds = '超时须不小于 1 秒'
  return errors
}

/** The label of the "运行中" tag. */
export function runtimeLabel(runtime: RuntimeSummary | undefined): string {
  if (!runtime) return '未加载'
  if (runtime.using_mock) return 'MockProvider'
  return runtime.active_profile_name || '已配置'
}

/** Deleting a profile: refused for the last one; the first becomes active when the active one goes. */
export function removeProfile(config: LlmConfig, id: string): LlmConfig | undefined {
  if (config.profiles.length <= 1) return undefined
  const profiles = config.profiles.filter((profile) => profile.id !== id)
  const active = config.active_profile_id === id ? (profiles[0]?.id ?? '') : config.active_profile_id
  return { ...config, profiles, active_profile_id: active }
}

/** Whether two profiles differ in anything the author can edit (the key counts once typed). */
export const profileChanged = (a: LlmProfile | undefined, b: LlmProfile | undefined): boolean =>
  JSON.stringify(a) !== JSON.stringify(b)

/** A typed key must never show up in a message: any occurrence is masked to its first and last four characters. */
export function maskKeyIn(message: string, key: string): string {
  const secret = key.trim()
  if (secret.length < 8) return secret ? message.split(secret).join('***') : message
  return message.split(secret).join(`${secret.slice(0, 4)}***${secret.slice(-4)}`)
}

export interface PanelViewState {
  selectedProfileId?: string
  editorTop?: number
  sidebarTop?: number
}

export const panelViewStateKey = (scrollStateKey: string) => `vellumor.llm-panel.ui.${scrollStateKey}`
