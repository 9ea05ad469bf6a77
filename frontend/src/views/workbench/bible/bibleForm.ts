/**
 * What the story bible panel shows and sends: the book's locked contract, the bible as the JSON editor edits
 * it, and the whole-bible bodies of its two saves. The stored entries travel back with every field and id,
 * so a save never drops what the panel does not show.
 */
import type { BibleCharacter, BibleContent, BibleLocation, BibleRecord, BibleStyleNote } from '../../../api/bibleApi'
import type { NovelSummary } from '../../../api/types'
import type { PresetValues } from '../../../lib/createNovelBody'
import { parseGenreWorldFromPremise } from '../../../lib/premise'

/** Role, traits and arc note live in one character description, separated by a line holding only "---". */
const DESCRIPTION_SEPARATOR = '\n---\n'
export const FILLED_MIN_LENGTH = 20

export interface EditedCharacter {
  name: string
  role: string
  traits: string
  arc_note: string
}

export interface EditedLocation {
  name: string
  description: string
}

export interface EditedBible {
  characters: EditedCharacter[]
  locations: EditedLocation[]
  style_notes: string
}

export interface LockedContract extends PresetValues {
  targetChapters: number
  wordsPerChapter: number
}

const text = (value: unknown): string =>
  typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value)
const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)

export const emptyBible = (): Required<
  Pick<BibleRecord, 'characters' | 'world_settings' | 'locations' | 'timeline_notes' | 'style_notes'>
> &
  BibleRecord => ({
  characters: [],
  world_settings: [],
  locations: [],
  timeline_notes: [],
  style_notes: [],
})

export function styleTextOf(bible: BibleRecord): string {
  return (bible.style_notes ?? []).map((note) => text(note.content)).join('\n\n')
}

export function editedBibleOf(bible: BibleRecord, styleText: string): EditedBible {
  return {
    characters: (bible.characters ?? []).map((character) => {
      const [role = '', traits = '', arcNote = ''] = text(character.description).split(DESCRIPTION_SEPARATOR)
      return { name: text(character.name), role: role.trim(), traits: traits.trim(), arc_note: arcNote.trim() }
    }),
    locations: (bible.locations ?? []).map((location) => ({
      name: text(location.name),
      description: text(location.description),
    })),
    style_notes: styleText,
  }
}

export const bibleJsonText = (edited: EditedBible): string => JSON.stringify(edited, null, 2)

export function styleNotesFor(styleText: string): BibleStyleNote[] {
  return styleText ? [{ id: 'style-1', category: 'general', content: styleText }] : []
}

/** The save of the panel: every loaded list as loaded, the style replaced by the edited text. */
export function bibleSaveBody(bible: BibleRecord, styleText: string): BibleContent {
  return {
    characters: [...(bible.characters ?? [])],
    world_settings: [...(bible.world_settings ?? [])],
    locations: [...(bible.locations ?? [])],
    timeline_notes: [...(bible.timeline_notes ?? [])],
    style_notes: styleNotesFor(styleText),
  }
}

const listOf = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.map((item) => (isRecord(item) ? item : {})) : []

/**
 * The save of the JSON editor. Entries pair with the loaded ones by position: the i-th keeps the id and every
 * hidden field of the i-th loaded entry; entries beyond the loaded ones are new, loaded ones beyond the edited
 * list are dropped.
 */
export function bibleJsonSaveBody(bible: BibleRecord, edited: unknown): BibleContent {
  const source = isRecord(edited) ? edited : {}
  const loadedCharacters: BibleCharacter[] = bible.characters ?? []
  const loadedLocations: BibleLocation[] = bible.locations ?? []
  const characters = listOf(source.characters).map((entry, index) => {
    const description = [entry.role, entry.traits, entry.arc_note]
      .map(text)
      .filter((part) => part !== '')
      .join(DESCRIPTION_SEPARATOR)
    const loaded = loadedCharacters[index]
    const base = loaded ? { ...loaded } : { id: `char-${index + 1}`, relationships: [] }
    return { ...base, name: text(entry.name), description }
  })
  const locations = listOf(source.locations).map((entry, index) => {
    const loaded = loadedLocations[index]
    const base = loaded ? { ...loaded } : { id: `loc-${index + 1}`, location_type: 'general', parent_id: null }
    return { ...base, name: text(entry.name), description: text(entry.description) }
  })
  return {
    characters,
    world_settings: [...(bible.world_settings ?? [])],
    locations,
    timeline_notes: [...(bible.timeline_notes ?? [])],
    style_notes: styleNotesFor(text(source.style_notes)),
  }
}

export function lockedContractOf(novel: NovelSummary | null | undefined): LockedContract {
  const parsed = parseGenreWorldFromPremise(novel?.premise)
  const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0)
  return {
    genre: text(novel?.locked_genre).trim() || parsed.genre,
    worldPreset: text(novel?.locked_world_preset).trim() || parsed.worldPreset,
    storyStructure: text(novel?.locked_story_structure).trim(),
    pacingControl: text(novel?.locked_pacing_control).trim(),
    writingStyle: text(novel?.locked_writing_style).trim(),
    specialRequirements: text(novel?.locked_special_requirements).trim(),
    targetChapters: count(novel?.target_chapters),
    wordsPerChapter: count(novel?.target_words_per_chapter),
  }
}

export function contractIsLocked(contract: LockedContract, styleText: string): boolean {
  const texts = [
    contract.genre,
    contract.worldPreset,
    contract.storyStructure,
    contract.pacingControl,
    contract.writingStyle,
    contract.specialRequirements,
    styleText,
  ]
  return texts.some((value) => value.trim() !== '') || contract.targetChapters > 0
}

export function volumeText(contract: LockedContract): string {
  const parts: string[] = []
  if (contract.targetChapters > 0) parts.push(`${contract.targetChapters} 章`)
  if (contract.wordsPerChapter > 0) parts.push(`${contract.wordsPerChapter} 字/章`)
  return parts.join(' · ')
}

export const isFilled = (value: string): boolean => Array.from(value.trim()).length >= FILLED_MIN_LENGTH

/** Collapses whitespace, trims and cuts to `limit` characters with "…". */
export function cutText(value: string, limit: number): string {
  const letters = Array.from(value.replace(/\s+/gu, ' ').trim())
  return letters.length > limit ? letters.slice(0, limit).join('') + '…' : letters.join('')
}
