/** The character desk's pure rules: role tiers, mental-state classes, label tables and the values a profile derives. */

export type RoleTier = 'PROTAGONIST' | 'SUPPORTING' | 'MINOR'
export type MentalStateClass = 'normal' | 'danger' | 'warning' | 'active'

export interface TierInfo {
  tier: RoleTier
  label: string
  styleKey: string
  color: string
  order: number
  badge: string
}

const TIER_ALIASES: Record<string, RoleTier> = {
  protagonist: 'PROTAGONIST',
  main: 'PROTAGONIST',
  lead: 'PROTAGONIST',
  hero: 'PROTAGONIST',
  supporting: 'SUPPORTING',
  support: 'SUPPORTING',
  secondary: 'SUPPORTING',
  minor: 'MINOR',
  cameo: 'MINOR',
  extra: 'MINOR',
}

// The bible's roles are mostly Chinese role words ("主角", "导师", "对手"): a named role of the story's core cast
// is a supporting part unless it says it is the lead or a walk-on.
const CHINESE_LEAD = ['主角', '主人公', '男主', '女主']
const CHINESE_WALK_ON = ['龙套', '路人', '群演', '客串', '过场', '次要']
const HAS_IDEOGRAPH = /\p{Script=Han}/u

export function normalizeRole(role: unknown): RoleTier {
  const text = typeof role === 'string' ? role.trim() : ''
  if (!text) return 'MINOR'
  const upper = text.toUpperCase()
  if (upper === 'PROTAGONIST' || upper === 'SUPPORTING' || upper === 'MINOR') return upper
  const alias = TIER_ALIASES[text.toLowerCase()]
  if (alias) return alias
  if (!HAS_IDEOGRAPH.test(text)) return 'MINOR'
  if (CHINESE_WALK_ON.some((word) => text.includes(word))) return 'MINOR'
  if (CHINESE_LEAD.some((word) => text.includes(word)) && !text.includes('配角')) return 'PROTAGONIST'
  return 'SUPPORTING'
}

/**
 * The role a bible character carries: its `role`, else the role word the wizard put at the head of its description
 * ("主角 - 少年剑客"); empty when it has neither.
 */
export function roleOf(character: { role?: unknown; description?: unknown } | null | undefined): string {
  const role = typeof character?.role === 'string' ? character.role.trim() : ''
  if (role) return role
  const description = typeof character?.description === 'string' ? character.description : ''
  const lead = description.indexOf(' - ')
  return lead > 0 ? description.slice(0, lead).trim() : ''
}

/** The tier's presentation; `colors` supplies the theme's brand and muted colours, `minorColor` overrides the latter. */
export function tierInfo(
  role: unknown,
  colors: { brand?: string; muted?: string } = {},
  minorColor?: string,
): TierInfo {
  const tier = normalizeRole(role)
  if (tier === 'PROTAGONIST')
    return { tier, label: '主角', styleKey: 'protagonist', color: colors.brand || '#2563eb', order: 0, badge: '主' }
  if (tier === 'SUPPORTING')
    return { tier, label: '配角', styleKey: 'supporting', color: '#f59e0b', order: 1, badge: '配' }
  return {
    tier,
    label: '龙套',
    styleKey: 'minor',
    color: minorColor || colors.muted || '#94a3b8',
    order: 2,
    badge: '群',
  }
}

export function mentalStateClass(state: unknown): MentalStateClass {
  const text = typeof state === 'string' ? state.trim() : ''
  if (!text || text.toUpperCase() === 'NORMAL') return 'normal'
  if (['焦虑', '恐惧', '崩溃', '危机', '绝望'].some((word) => text.includes(word))) return 'danger'
  if (['愤怒', '悲伤', '痛苦', '压抑'].some((word) => text.includes(word))) return 'warning'
  return 'active'
}

function lookup(table: Record<string, string>, value: unknown): string {
  const key = typeof value === 'string' ? value.trim() : String(value ?? '')
  return table[key] ?? key
}

export const speechTempoLabel = (value: unknown) => lookup({ fast: '急促', normal: '平稳', slow: '舒缓' }, value)
export const changedFieldLabel = (value: unknown) =>
  lookup(
    { core_belief: '信念转变', moral_taboos: '底线调整', voice_profile: '声线改变', active_wounds: '新增创伤' },
    value,
  )
export const memoryTypeLabel = (value: unknown) =>
  lookup(
    {
      state: '状态',
      scar: '创伤',
      motivation: '执念',
      emotion: '情绪',
      voice: '对白',
      relationship: '关系',
      debt: '债务',
      fact: '事实',
    },
    value,
  )

export type Loose = Record<string, unknown> | null | undefined

const text = (value: unknown): string =>
  typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value)
const isPresent = (value: unknown) => value !== undefined && value !== null
/** The first value that is not missing; an empty text counts as present. */
function firstPresent(...values: unknown[]): string {
  for (const value of values) if (isPresent(value)) return text(value)
  return ''
}
const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)
const texts = (value: unknown): string[] =>
  Array.isArray(value)
    ? value
        .map(text)
        .map((item) => item.trim())
        .filter(Boolean)
    : []

export function profileTier(bible: Loose, psyche: Loose): RoleTier {
  const own = roleOf(bible as { role?: unknown; description?: unknown } | null | undefined)
  const role = own || psyche?.role
  return normalizeRole(role)
}

export function stateText(bible: Loose, projection: Loose): string {
  const state = text(bible?.mental_state).trim()
  if (state && state.toUpperCase() !== 'NORMAL') return state
  const current = isObject(projection?.current_state) ? projection?.current_state : undefined
  return text((current as Record<string, unknown> | undefined)?.summary).trim()
}

export const coreBelief = (bible: Loose, psyche: Loose) => firstPresent(bible?.core_belief, psyche?.core_belief).trim()

export function taboos(bible: Loose, psyche: Loose): string[] {
  const listed = bible?.moral_taboos
  if (Array.isArray(listed) && listed.length > 0) return texts(listed)
  return text(psyche?.taboo)
    .split(/[；;]+/)
    .map((item) => item.trim())
    .filter(Boolean)
}

export interface VoiceView {
  attributes: Array<{ label: string; value: string }>
  catchphrases: string[]
  metaphors: string[]
}

export function voiceOf(bible: Loose, projection: Loose): VoiceView {
  const source = isPresent(bible?.voice_profile) ? bible?.voice_profile : projection?.voice_fingerprint
  const voice = isObject(source) ? source : {}
  const attributes: VoiceView['attributes'] = []
  if (text(voice.style)) attributes.push({ label: '风格', value: text(voice.style) })
  if (text(voice.sentence_pattern)) attributes.push({ label: '句式', value: text(voice.sentence_pattern) })
  if (text(voice.speech_tempo)) attributes.push({ label: '节奏', value: speechTempoLabel(voice.speech_tempo) })
  return { attributes, catchphrases: texts(voice.catchphrases), metaphors: texts(voice.metaphors) }
}

export interface Wound {
  trigger: string
  effect: string
  description: string
}

export function woundsOf(bible: Loose, psyche: Loose, projection: Loose): Wound[] {
  const scars = projection?.active_scars
  if (Array.isArray(scars) && scars.length > 0) {
    return scars
      .filter(isObject)
      .map((scar) => ({
        trigger: firstPresent(scar.source_event, scar.trigger),
        effect: firstPresent(scar.impact, scar.effect),
        description: firstPresent(scar.impact, scar.description),
      }))
      .filter((wound) => wound.trigger || wound.effect || wound.description)
  }
  const listed = Array.isArray(bible?.active_wounds)
    ? (bible?.active_wounds as unknown[])
        .filter(isObject)
        .map((wound) => ({
          trigger: text(wound.trigger),
          effect: text(wound.effect),
          description: text(wound.description),
        }))
        .filter((wound) => wound.trigger || wound.effect || wound.description)
    : []
  if (listed.length > 0) return listed
  const woundText = text(psyche?.wound).trim()
  if (!woundText) return []
  const parts = woundText.split('→').map((part) => part.trim())
  if (parts.length >= 2) return [{ trigger: parts[0] ?? '', effect: parts[1] ?? '', description: '' }]
  return [{ trigger: '', effect: '', description: woundText }]
}

export interface GrowthPoint {
  chapter: number
  event: string
  label: string
}

export function growthPoints(psyche: Loose, projection: Loose): GrowthPoint[] {
  const arc = projection?.emotional_arc
  if (Array.isArray(arc) && arc.length > 0) {
    return arc
      .filter(isObject)
      .map((node) => ({
        chapter: Number.isFinite(Number(node.chapter)) && isPresent(node.chapter) ? Number(node.chapter) : 0,
        event: firstPresent(node.trigger, node.emotion),
        label: text(node.emotion) || '情绪弧点',
      }))
      .filter((point) => point.chapter > 0)
  }
  const timeline = psyche?.evolution_timeline
  if (!Array.isArray(timeline)) return []
  return timeline.filter(isObject).map((entry) => ({
    chapter: Number(entry.trigger_chapter) || 0,
    event: text(entry.trigger_event),
    label: (Array.isArray(entry.changed_fields) ? entry.changed_fields : []).map(changedFieldLabel).join('，'),
  }))
}

export function candidateText(atom: Loose): string {
  const payload = isObject(atom?.payload) ? (atom?.payload as Record<string, unknown>) : {}
  for (const key of [
    'summary',
    'mental_state',
    'impact_or_description',
    'impact',
    'description',
    'content',
    'source_event',
  ]) {
    if (isPresent(payload[key])) return text(payload[key])
  }
  if (isPresent(atom?.text_span)) return text(atom?.text_span)
  return '（空候选）'
}

export const confidencePercent = (value: unknown) => `${Math.round((Number(value) || 0) * 100)}%`

const asNumber = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null)

export function hiddenFaceLocked(bible: Loose, currentChapter: number | null | undefined): boolean {
  const reveal = asNumber(bible?.reveal_chapter)
  const current = asNumber(currentChapter)
  return reveal !== null && current !== null && current < reveal
}

const cut = (value: string, limit: number) => [...value].slice(0, limit).join('')

function woundLine(wound: Wound): string {
  return wound.trigger && wound.effect ? `${wound.trigger} → ${wound.effect}` : wound.description
}

/** The character block the writing context receives, as the desk previews it; "" without a bible character. */
export function contextPreview(
  bible: Loose,
  psyche: Loose,
  projection: Loose,
  currentChapter: number | null | undefined,
): string {
  if (!bible) return ''
  const lines = [`- ${text(bible.name)}:`]
  const publicProfile = text(bible.public_profile).trim()
  if (publicProfile) {
    lines.push(publicProfile)
  } else {
    const description = text(bible.description).trim()
    const chars = [...description]
    const shown = chars.length > 100 ? chars.slice(0, 100).join('') + '…' : description
    if (shown) lines.push(shown)
  }
  const hidden = text(bible.hidden_profile).trim()
  if (hidden) {
    const reveal = asNumber(bible.reveal_chapter)
    const current = asNumber(currentChapter)
    lines.push(
      reveal === null || current === null || current >= reveal
        ? `[隐藏面] ${hidden}`
        : `[隐藏面] 第 ${reveal} 章后揭示`,
    )
  }
  const state = text(bible.mental_state).trim()
  if (state && state !== 'NORMAL') {
    const reason = text(bible.mental_state_reason).trim()
    lines.push(`心理: ${state}${reason ? `（${reason}）` : ''}`)
  }
  const tic = text(bible.verbal_tic).trim()
  if (tic) lines.push(`口头禅: ${text(bible.verbal_tic)}`)
  const idle = text(bible.idle_behavior).trim()
  if (idle) lines.push(`习惯动作: ${text(bible.idle_behavior)}`)
  const belief = cut(coreBelief(bible, psyche), 260)
  if (belief) lines.push(`T0·信念: ${belief}`)
  const taboo = cut(taboos(bible, psyche).join('；'), 140)
  if (taboo) lines.push(`T0·禁忌: ${taboo}`)
  const wound = cut(woundsOf(bible, psyche, projection).map(woundLine).filter(Boolean).join('；'), 140)
  if (wound) lines.push(`T0·创伤: ${wound}`)
  const voice = voiceOf(bible, projection)
  const voiceLine = cut(
    voice.attributes.length > 0
      ? voice.attributes.map((item) => `${item.label}·${item.value}`).join('；')
      : text(psyche?.voice_tag).trim(),
    140,
  )
  if (voiceLine) lines.push(`T0·声线: ${voiceLine}`)
  return lines.join('\n')
}

/** Counts of a cast plan's members per lock tier and of those awaiting calibration. */
export function castSummary(cast: ReadonlyArray<{ importance?: string; needs_review?: boolean }>) {
  return {
    major: cast.filter((member) => member.importance === 'major').length,
    normal: cast.filter((member) => member.importance === 'normal').length,
    minor: cast.filter((member) => member.importance === 'minor').length,
    review: cast.filter((member) => member.needs_review === true).length,
  }
}

export const nameBadge = (name: unknown) => [...text(name)][0] ?? '?'

/** The text a failed request shows: the server's `detail` when it sent one, else `fallback`. */
export function failureMessage(error: unknown, fallback: string): string {
  const body = (error as { body?: unknown } | null | undefined)?.body
  const detail = body && typeof body === 'object' ? (body as { detail?: unknown }).detail : undefined
  return typeof detail === 'string' && detail.trim() ? detail : fallback
}

// The kernel's scheduling figures ("known_characters=3"), as the author reads them.
const SCHEDULING_FIGURES: Readonly<Record<string, string>> = {
  known_characters: '圣经中的角色',
  existing_slots: '本章已有出场',
  selected: '本次选入',
  new_candidates: '新角色候选',
}

/**
 * The kernel's scheduling log in Chinese: its figures with their labels, whether the chapter is linked to the
 * story structure (never the node's id), and nothing of its routing.
 */
export function schedulingLogLines(log: readonly string[]): string[] {
  const lines: string[] = []
  for (const entry of log) {
    const at = entry.indexOf('=')
    const key = at > 0 ? entry.slice(0, at).trim() : ''
    const value = at > 0 ? entry.slice(at + 1).trim() : entry.trim()
    if (key === 'chapter_node_id')
      lines.push(value && value !== 'missing' ? '本章已关联叙事结构节点' : '本章尚未关联叙事结构节点')
    else if (SCHEDULING_FIGURES[key]) lines.push(`${SCHEDULING_FIGURES[key]}：${value}`)
    else if (!key && /[\u4e00-\u9fff]/.test(value)) lines.push(value)
  }
  return lines
}

/** The context the model receives, with the tier codes of its section headings ("【T0_CHARACTER_LOCK｜…】") left out. */
export const contextForAuthor = (text: string): string => text.replace(/【[A-Z0-9_]+｜/g, '【')
