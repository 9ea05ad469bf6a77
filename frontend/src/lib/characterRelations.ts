/**
 * The character relations the graphs draw: the book's character facts, completed by the relations written in
 * the bible's characters (as free text or as target/relation records). Internal placeholder names such as
 * "char 005" never take part.
 */
import type { KnowledgeFact } from '../api/knowledgeApi'

export interface BibleRelationship {
  target?: unknown
  relation?: unknown
  description?: unknown
  [field: string]: unknown
}

export interface BibleCharacterLike {
  name?: unknown
  relationships?: unknown
  [field: string]: unknown
}

const PLACEHOLDER = /^(?:char|character)[\s_-]*\d+$/i
const COLON_FORM = /^([^\n]{1,48}?)[：:]([\s\S]*)$/
const TARGET_END = /[，,。；;\r\n]/
const QUOTE_PAIRS: ReadonlyArray<readonly [string, string]> = [
  ['「', '」'],
  ['『', '』'],
  ['"', '"'],
  ["'", "'"],
  ['【', '】'],
  ['（', '）'],
  ['(', ')'],
]
const LEADING_PREPOSITIONS = ['与', '同', '对', '向', '和']

const MAX_PREDICATE = 120
const MAX_TARGET = 80
const MAX_NOTE = 240

const text = (value: unknown): string =>
  typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value)
const chars = (value: string) => Array.from(value)
const cutChars = (value: string, limit: number) => chars(value).slice(0, limit).join('')

export const isPlaceholderName = (name: unknown): boolean => PLACEHOLDER.test(text(name).trim())

export function unquote(value: string): string {
  let current = value
  for (;;) {
    if (chars(current).length < 2) return current
    const pair = QUOTE_PAIRS.find(([open, close]) => current.startsWith(open) && current.endsWith(close))
    if (!pair) return current
    current = current.slice(pair[0].length, current.length - pair[1].length)
  }
}

function collapse(value: string): string {
  return value.replace(/\s+/g, ' ').trim()
}

function stripEdges(value: string, set: string, trailing: boolean): string {
  const isEdge = (char: string) => set.includes(char) || /\s/.test(char)
  const list = chars(value)
  let start = 0
  let end = list.length
  while (start < end && isEdge(list[start]!)) start += 1
  if (trailing) while (end > start && isEdge(list[end - 1]!)) end -= 1
  return list.slice(start, end).join('')
}

/** The distinct usable names of the bible's characters, longest first. */
export function knownCharacterNames(characters: ReadonlyArray<BibleCharacterLike>): string[] {
  const names = new Set<string>()
  for (const character of characters) {
    const name = text(character.name).trim()
    if (name && !isPlaceholderName(name)) names.add(name)
  }
  return [...names].sort((left, right) => chars(right).length - chars(left).length)
}

/** Reads a relationship written as text for the character `self`; nothing when the text names no one. */
export function parseRelationshipText(
  raw: string,
  self: string,
  known: ReadonlyArray<string>,
): { predicate: string; target: string } | null {
  const value = raw.trim()
  if (!value) return null
  const predicateOf = (candidate: string, fallback: string) => cutChars(candidate || fallback, MAX_PREDICATE)

  const colon = COLON_FORM.exec(value)
  if (colon) {
    const predicate = colon[1]!.trim()
    const rest = colon[2]!
    const end = rest.search(TARGET_END)
    const target = unquote((end < 0 ? rest : rest.slice(0, end)).trim()).trim()
    if (predicate && target && target !== self && !isPlaceholderName(target) && chars(target).length <= MAX_TARGET) {
      return { predicate: predicateOf(predicate, ''), target }
    }
  }

  const candidates = known.filter((name) => name !== self && chars(name).length >= 2)

  for (const name of candidates) {
    const corner = `「${name}」`
    const white = `『${name}』`
    if (!value.includes(corner) && !value.includes(white)) continue
    return { predicate: predicateOf(collapse(value.replace(corner, ' ').replace(white, ' ')), '关系'), target: name }
  }

  for (const prefix of LEADING_PREPOSITIONS) {
    if (!value.startsWith(prefix)) continue
    const name = candidates.find((candidate) => value.startsWith(candidate, prefix.length))
    if (!name) continue
    const rest = stripEdges(value.slice(prefix.length + name.length), '是为：，。', false)
    return { predicate: predicateOf(rest, '关系'), target: name }
  }

  for (const name of candidates) {
    if (!value.includes(name)) continue
    const rest = stripEdges(collapse(value.replace(name, ' ')), '是为：，、。', true)
    return { predicate: predicateOf(rest, '提及'), target: name }
  }
  return null
}

/** The relations written in the bible's characters, as character facts "bible-rel-{n}". */
export function bibleRelations(characters: ReadonlyArray<BibleCharacterLike>): KnowledgeFact[] {
  const known = knownCharacterNames(characters)
  const relations: KnowledgeFact[] = []
  const push = (subject: string, predicate: string, object: string, note: string) =>
    relations.push({
      id: `bible-rel-${relations.length + 1}`,
      subject,
      predicate,
      object,
      entity_type: 'character',
      note,
    })

  for (const character of characters) {
    const self = text(character.name).trim()
    if (!self || isPlaceholderName(self) || !Array.isArray(character.relationships)) continue
    for (const relationship of character.relationships as unknown[]) {
      if (typeof relationship === 'string') {
        const read = parseRelationshipText(relationship, self, known)
        if (read) push(self, read.predicate, read.target, cutChars(relationship.trim(), MAX_NOTE))
      } else if (relationship && typeof relationship === 'object') {
        const record = relationship as BibleRelationship
        const target = text(record.target).trim()
        if (!target || isPlaceholderName(target)) continue
        const predicate = cutChars(text(record.relation).trim() || '关系', MAX_PREDICATE)
        push(self, predicate, target, text(record.description).trim())
      }
    }
  }
  return relations
}

const relationKey = (fact: Pick<KnowledgeFact, 'subject' | 'predicate' | 'object'>) =>
  [fact.subject, fact.predicate, fact.object].map((part) => text(part).trim()).join('|')

/** The book's character facts followed by the bible relations they do not already state. */
export function mergeCharacterRelations(
  triples: ReadonlyArray<KnowledgeFact>,
  characters: ReadonlyArray<BibleCharacterLike>,
): KnowledgeFact[] {
  const merged = triples.filter(
    (fact) => fact.entity_type === 'character' && !isPlaceholderName(fact.subject) && !isPlaceholderName(fact.object),
  )
  const present = new Set(merged.map(relationKey))
  for (const relation of bibleRelations(characters)) {
    if (!relation.subject.trim() || !relation.object.trim()) continue
    const key = relationKey(relation)
    if (present.has(key)) continue
    present.add(key)
    merged.push(relation)
  }
  return merged
}
