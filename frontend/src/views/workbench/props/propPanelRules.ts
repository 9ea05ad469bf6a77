/** The manuscript props panel's pure rules: labels, the alias text, the key mark and the form body. */
import type { PropBody, PropRecord } from '../../../api/propApi'

export const propCategories: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'WEAPON', label: '武器' },
  { value: 'ARTIFACT', label: '法器' },
  { value: 'TOOL', label: '工具' },
  { value: 'CONSUMABLE', label: '消耗品' },
  { value: 'TOKEN', label: '信物' },
  { value: 'OTHER', label: '其他' },
]

type TagType = 'success' | 'default' | 'warning' | 'info'
const kinds: Record<string, { label: string; type: TagType }> = {
  char: { label: '角色', type: 'success' },
  loc: { label: '地点', type: 'default' },
  faction: { label: '势力', type: 'warning' },
  prop: { label: '道具', type: 'info' },
}

export function mentionKind(kind: string): { label: string; type: TagType } {
  return kinds[kind] ?? { label: kind, type: 'default' }
}

/** "×{count}" only when the chapter mentions the entity more than once. */
export function mentionText(label: string, count: number): string {
  return count > 1 ? `${label} ×${count}` : label
}

export function mentionTooltip(kind: string, count: number): string {
  return `${mentionKind(kind).label} · 出现 ${count} 次`
}

/** Splits at "," or "，", trims, drops empties. */
export function splitAliases(text: string): string[] {
  return text
    .split(/[,，]/)
    .map((part) => part.trim())
    .filter((part) => part !== '')
}

export function isKeyProp(prop: PropRecord): boolean {
  return prop.attributes?.key_context === true
}

/** The attributes with the key mark flipped; every other attribute stays. */
export function toggledKeyAttributes(prop: PropRecord): Record<string, unknown> {
  return { ...(prop.attributes ?? {}), key_context: !isKeyProp(prop) }
}

export function holderLabel(holderId: string | null, characters: ReadonlyArray<{ id: string; name: string }>): string {
  if (!holderId) return '—'
  const found = characters.find((character) => character.id === holderId)
  return found ? found.name : `${holderId.slice(0, 6)}…`
}

export interface PropForm {
  name: string
  description: string
  aliasText: string
  prop_category: string
  holder_character_id: string | null
  introduced_chapter: number | null
}

export function emptyForm(currentChapter: number | null): PropForm {
  return {
    name: '',
    description: '',
    aliasText: '',
    prop_category: 'OTHER',
    holder_character_id: null,
    introduced_chapter: currentChapter,
  }
}

/**
 * A new prop's form opened before the chapter had loaded takes that chapter once it is known, unless a chapter was
 * chosen meanwhile; a form editing a stored prop keeps the prop's own.
 */
export function withChapterOnceKnown(form: PropForm, creating: boolean, chapter: number | null): PropForm {
  if (!creating || chapter === null || form.introduced_chapter !== null) return form
  return { ...form, introduced_chapter: chapter }
}

export function formOf(prop: PropRecord): PropForm {
  return {
    name: prop.name,
    description: prop.description,
    aliasText: prop.aliases.join(','),
    prop_category: prop.prop_category,
    holder_character_id: prop.holder_character_id,
    introduced_chapter: prop.introduced_chapter,
  }
}

export function bodyOf(form: PropForm): PropBody {
  return {
    name: form.name.trim(),
    description: form.description,
    aliases: splitAliases(form.aliasText),
    prop_category: form.prop_category,
    holder_character_id: form.holder_character_id || null,
    introduced_chapter: form.introduced_chapter ?? null,
  }
}

/** Drops answers of older requests: each load takes a ticket, only the newest may land. */
export function createSequence() {
  let latest = 0
  return {
    next: () => ++latest,
    isCurrent: (ticket: number) => ticket === latest,
  }
}
