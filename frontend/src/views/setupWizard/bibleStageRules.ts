/** Readers and writers of the wizard's story-bible steps: worldbuilding values, characters and locations. */
import type { BibleContent, BibleRecord } from '../../api/bibleApi'
import { WORLDBUILDING_DIMENSIONS, type WorldbuildingDimension } from '../../api/storyGeneration'
import { worldbuildingContract } from '../../lib/worldbuildingContract'

export { worldbuildingContract }

export const worldbuildingFieldLabels: Record<string, string> = Object.fromEntries(
  worldbuildingContract.dimensions.flatMap((dimension) => dimension.fields),
)
export const dimensionLabel = (key: string) =>
  worldbuildingContract.dimensions.find((dimension) => dimension.key === key)?.label ?? key
const fieldsOf = (dimension: string) =>
  worldbuildingContract.dimensions.find((entry) => entry.key === dimension)?.fields.map(([key]) => key) ?? []

export type WorldbuildingValues = Record<WorldbuildingDimension, Record<string, string>>

export const emptyWorldbuildingValues = (): WorldbuildingValues =>
  Object.fromEntries(WORLDBUILDING_DIMENSIONS.map((dimension) => [dimension, {}])) as unknown as WorldbuildingValues

export const isDimension = (key: string): key is WorldbuildingDimension =>
  (WORLDBUILDING_DIMENSIONS as readonly string[]).includes(key)

const isObject = (value: unknown): value is Record<string, unknown> =>
  Boolean(value) && typeof value === 'object' && !Array.isArray(value)
const text = (value: unknown) =>
  value === null || value === undefined ? '' : typeof value === 'string' ? value : String(value)

/** The table's fields of a worldbuilding answer: `dimensions`, then `worldbuilding`, then the answer itself. */
export function worldbuildingFromPayload(payload: unknown): WorldbuildingValues {
  const values = emptyWorldbuildingValues()
  if (!isObject(payload)) return values
  for (const source of [payload.dimensions, payload.worldbuilding, payload]) {
    if (!isObject(source)) continue
    for (const dimension of WORLDBUILDING_DIMENSIONS) {
      const entry = source[dimension]
      if (!isObject(entry)) continue
      for (const field of fieldsOf(dimension)) {
        const value = text(entry[field]).trim()
        if (value) values[dimension][field] = value
      }
    }
  }
  return values
}

/** Worldbuilding kept in the bible as settings named "{dimension}.{field}". */
export function worldbuildingFromWorldSettings(settings: unknown): WorldbuildingValues {
  const values = emptyWorldbuildingValues()
  if (!Array.isArray(settings)) return values
  for (const setting of settings) {
    if (!isObject(setting) || typeof setting.name !== 'string') continue
    const dot = setting.name.indexOf('.')
    if (dot < 0) continue
    const dimension = setting.name.slice(0, dot)
    const field = setting.name.slice(dot + 1)
    if (isDimension(dimension) && field) values[dimension][field] = text(setting.description).trim()
  }
  return values
}

export function mergeWorldbuildingValues(older: WorldbuildingValues, newer: WorldbuildingValues): WorldbuildingValues {
  const merged = emptyWorldbuildingValues()
  for (const dimension of WORLDBUILDING_DIMENSIONS) merged[dimension] = { ...older[dimension], ...newer[dimension] }
  return merged
}

export const anyWorldbuildingValue = (values: WorldbuildingValues) =>
  WORLDBUILDING_DIMENSIONS.some((dimension) =>
    Object.values(values[dimension]).some((value) => text(value).trim() !== ''),
  )

/**
 * Whether a stored worldbuilding passed the step's contract: every one of the five dimensions holds a value. A
 * style text alone, or a world cut off after some dimensions, is what a failed generation leaves behind; the step
 * then opens as not done, so the author runs it again instead of confirming it.
 */
export const worldbuildingStepPassed = (values: WorldbuildingValues) =>
  WORLDBUILDING_DIMENSIONS.every((dimension) =>
    Object.values(values[dimension] ?? {}).some((value) => text(value).trim() !== ''),
  )

/** The bible's style: `style` when not blank, else its style notes joined by an empty line. */
export function styleOfBible(bible: BibleRecord | null | undefined): string {
  if (typeof bible?.style === 'string' && bible.style.trim()) return bible.style
  return (bible?.style_notes ?? [])
    .map((note) => text(note?.content).trim())
    .filter(Boolean)
    .join('\n\n')
}

// ---- characters --------------------------------------------------------------------------------------------

export interface RelationshipRow {
  target: string
  relation: string
  description: string
  [field: string]: unknown
}

export interface EditableCharacter {
  id: string
  name: string
  role: string
  description: string
  gender: string
  age: string
  appearance: string
  personality: string
  background: string
  core_motivation: string
  inner_lack: string
  mental_state: string
  mental_state_reason: string
  verbal_tic: string
  idle_behavior: string
  relationships: RelationshipRow[]
  public_profile: string
  hidden_profile: string
  reveal_chapter: number | null
  core_belief: string
  moral_taboos: string[]
  voice_profile: { style: string; sentence_pattern: string; speech_tempo: string; [field: string]: unknown }
  active_wounds: { description: string; trigger: string; effect: string; [field: string]: unknown }[]
}

export function splitRoleDescription(role: string, description: string): { role: string; description: string } {
  const separator = ' - '
  if (!role && description.includes(separator)) {
    const at = description.indexOf(separator)
    return { role: description.slice(0, at).trim(), description: description.slice(at + separator.length).trim() }
  }
  if (role && description.startsWith(role) && description.includes(separator)) {
    return { role, description: description.slice(description.indexOf(separator) + separator.length).trim() }
  }
  return { role, description }
}

export function joinRoleDescription(role: string, description: string): string {
  return role && description ? `${role} - ${description}` : role || description
}

export const characterMatchKey = (character: { id?: unknown; name?: unknown }) =>
  text(character.id || character.name)
    .trim()
    .toLowerCase()

function relationshipRows(value: unknown): RelationshipRow[] {
  if (!Array.isArray(value)) return []
  return value.map((item) =>
    isObject(item)
      ? { ...item, target: text(item.target), relation: text(item.relation), description: text(item.description) }
      : { target: text(item), relation: '', description: '' },
  )
}

function voiceProfile(value: unknown): EditableCharacter['voice_profile'] {
  const source = isObject(value) ? value : {}
  return {
    ...source,
    style: text(source.style),
    sentence_pattern: text(source.sentence_pattern),
    speech_tempo: text(source.speech_tempo),
  }
}

function wounds(value: unknown): EditableCharacter['active_wounds'] {
  if (!Array.isArray(value)) return []
  return value.filter(isObject).map((wound) => ({
    ...wound,
    description: text(wound.description),
    trigger: text(wound.trigger),
    effect: text(wound.effect),
  }))
}

function revealChapter(value: unknown): number | null {
  const number = Number(value)
  return value !== null && value !== '' && Number.isInteger(number) && number >= 1 ? number : null
}

function baseCharacter(
  raw: Record<string, unknown>,
  fallbacks: Partial<Record<keyof EditableCharacter, string>> = {},
): EditableCharacter {
  const pick = (key: keyof EditableCharacter) => {
    const fallback = fallbacks[key]
    return text(raw[key]) || (fallback ? text(raw[fallback]) : '')
  }
  const split = splitRoleDescription(text(raw.role), text(raw.description))
  return {
    id: text(raw.id),
    name: text(raw.name),
    role: split.role,
    description: split.description,
    gender: pick('gender'),
    age: pick('age'),
    appearance: pick('appearance'),
    personality: pick('personality'),
    background: pick('background'),
    core_motivation: pick('core_motivation'),
    inner_lack: pick('inner_lack'),
    mental_state: pick('mental_state'),
    mental_state_reason: pick('mental_state_reason'),
    verbal_tic: pick('verbal_tic'),
    idle_behavior: pick('idle_behavior'),
    relationships: relationshipRows(raw.relationships),
    public_profile: pick('public_profile'),
    hidden_profile: pick('hidden_profile'),
    reveal_chapter: revealChapter(raw.reveal_chapter),
    core_belief: pick('core_belief'),
    moral_taboos: Array.isArray(raw.moral_taboos) ? raw.moral_taboos.map(text) : [],
    voice_profile: voiceProfile(raw.voice_profile),
    active_wounds: wounds(raw.active_wounds),
  }
}

/** A character as the stream sends it; the older field names fill in for the newer ones. */
export function characterFromStream(raw: Record<string, unknown>): EditableCharacter {
  return baseCharacter(raw, { personality: 'flaw', background: 'ghost', core_motivation: 'want', inner_lack: 'need' })
}

const FILLED_FROM_STREAM = [
  'gender',
  'age',
  'appearance',
  'personality',
  'background',
  'core_motivation',
  'inner_lack',
  'public_profile',
  'hidden_profile',
  'core_belief',
] as const

/** A stored character, its empty fields completed from the one streamed in this wizard with the same key. */
export function characterFromBible(
  raw: Record<string, unknown>,
  streamed: ReadonlyMap<string, EditableCharacter>,
): EditableCharacter {
  const character = baseCharacter(raw)
  const match = streamed.get(characterMatchKey(character))
  if (!match) return character
  for (const key of FILLED_FROM_STREAM) if (!character[key]) character[key] = match[key]
  if (!character.relationships.length) character.relationships = match.relationships.map((row) => ({ ...row }))
  if (!character.moral_taboos.length) character.moral_taboos = [...match.moral_taboos]
  const voice = character.voice_profile
  if (!voice.style && !voice.sentence_pattern && !voice.speech_tempo)
    character.voice_profile = { ...match.voice_profile }
  if (!character.active_wounds.length) character.active_wounds = match.active_wounds.map((wound) => ({ ...wound }))
  return character
}

export function characterForSaving(
  character: EditableCharacter,
  novelId: string,
  position: number,
): Record<string, unknown> {
  return {
    id: character.id || `${novelId}-char-${position}`,
    name: character.name,
    description: joinRoleDescription(character.role, character.description),
    role: character.role,
    gender: character.gender,
    age: character.age,
    appearance: character.appearance,
    personality: character.personality,
    background: character.background,
    core_motivation: character.core_motivation,
    inner_lack: character.inner_lack,
    mental_state: character.mental_state,
    mental_state_reason: character.mental_state_reason,
    verbal_tic: character.verbal_tic,
    idle_behavior: character.idle_behavior,
    relationships: character.relationships
      .map((row) => ({
        ...row,
        target: row.target.trim(),
        relation: row.relation.trim(),
        description: row.description.trim(),
      }))
      .filter((row) => row.target || row.relation || row.description),
    public_profile: character.public_profile,
    hidden_profile: character.hidden_profile,
    reveal_chapter: character.reveal_chapter,
    core_belief: character.core_belief,
    moral_taboos: [...character.moral_taboos],
    voice_profile: { ...character.voice_profile },
    active_wounds: character.active_wounds.map((wound) => ({ ...wound })),
  }
}

// ---- locations ---------------------------------------------------------------------------------------------

export interface EditableLocation {
  id: string
  name: string
  location_type: string
  description: string
  parent_id: string
}

export const locationFromBible = (raw: Record<string, unknown>): EditableLocation => ({
  id: text(raw.id),
  name: text(raw.name),
  location_type: text(raw.location_type),
  description: text(raw.description),
  parent_id: text(raw.parent_id),
})

export function locationsForSaving(locations: EditableLocation[]): Record<string, unknown>[] {
  const ids = new Set(locations.map((location) => location.id).filter(Boolean))
  return locations.map((location) => {
    const saved: Record<string, unknown> = {
      id: location.id,
      name: location.name,
      description: location.description,
      location_type: location.location_type || '场景',
    }
    if (location.parent_id && ids.has(location.parent_id)) saved.parent_id = location.parent_id
    return saved
  })
}

/** The bible's whole content with one list replaced: every save of the wizard hands the rest back unchanged. */
export function bibleContentWith(bible: BibleRecord, patch: Partial<BibleContent>): BibleContent {
  return {
    characters: (bible.characters ?? []) as unknown as Record<string, unknown>[],
    world_settings: bible.world_settings ?? [],
    locations: (bible.locations ?? []) as unknown as Record<string, unknown>[],
    timeline_notes: bible.timeline_notes ?? [],
    style_notes: bible.style_notes ?? [],
    ...patch,
  }
}

export const styleNoteOf = (novelId: string, style: string) => ({
  id: `${novelId}-style-1`,
  category: '文风公约',
  content: style,
})

/** The location preview graph: nodes coloured by type, every other location linked to the first. */
export function locationPreviewGraph(
  locations: readonly { id?: unknown; name?: unknown; location_type?: unknown }[],
  previewLabel: (type: string) => string,
  order: readonly string[],
) {
  const labels = locations.map((location) => previewLabel(text(location.location_type)))
  const seen = [...new Set(labels)]
  const categories = locations.length
    ? [...seen.filter((label) => !order.includes(label)), ...order.filter((label) => seen.includes(label))]
    : ['地点']
  const nodes = locations.map((location, index) => ({
    id: text(location.id) || `loc-${index}`,
    name: text(location.name),
    category: Math.max(0, categories.indexOf(labels[index] ?? '')),
  }))
  const links =
    nodes.length >= 2 ? nodes.slice(1).map((node) => ({ source: nodes[0]?.id ?? '', target: node.id, value: 1 })) : []
  return { categories, nodes, links }
}
