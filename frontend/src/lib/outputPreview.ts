/**
 * What an AI answer would write into the Variable Hub once accepted, as the review panel previews it: the answer
 * is read as JSON as forgivingly as a model's output needs (fenced, wrapped in prose, or cut off inside a list),
 * and each output binding's value is looked up in it by path.
 */

/** Keys whose lists are rescued item by item from an answer that was cut off. */
const SALVAGE_KEYS = ['characters', 'locations'] as const

const FENCED_BLOCK = /```(?:json)?\s*\n?([\s\S]*?)```/i

function tryParse(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    return { ok: false }
  }
}

/** Where the object or list opening at `start` closes (brackets counted outside strings), or -1 when it never does. */
function closingIndex(text: string, start: number): number {
  let depth = 0
  let inString = false
  for (let index = start; index < text.length; index += 1) {
    const char = text[index]
    if (inString) {
      if (char === '\\') index += 1
      else if (char === '"') inString = false
      continue
    }
    if (char === '"') inString = true
    else if (char === '{' || char === '[') depth += 1
    else if (char === '}' || char === ']') {
      depth -= 1
      if (depth === 0) return index
    }
  }
  return -1
}

/** The complete items of the list under `"key"`, read one after another until the list ends or an item breaks. */
export function salvageList(text: string, key: string): unknown[] {
  const keyAt = text.indexOf(`"${key}"`)
  if (keyAt < 0) return []
  const listAt = text.indexOf('[', keyAt + key.length + 2)
  if (listAt < 0) return []
  const items: unknown[] = []
  let index = listAt + 1
  while (index < text.length) {
    const char = text[index]
    if (char === undefined || char === ']') break
    if (char === ',' || /\s/.test(char)) {
      index += 1
      continue
    }
    if (char !== '{' && char !== '[') break
    const end = closingIndex(text, index)
    if (end < 0) break
    const item = tryParse(text.slice(index, end + 1))
    if (!item.ok) break
    items.push(item.value)
    index = end + 1
  }
  return items
}

function candidates(content: string): string[] {
  const found = [content.trim()]
  const fenced = FENCED_BLOCK.exec(content)
  if (fenced?.[1] !== undefined) found.push(fenced[1].trim())
  const first = content.indexOf('{')
  const last = content.lastIndexOf('}')
  if (first >= 0 && last > first) found.push(content.slice(first, last + 1))
  return found
}

/** The JSON value in a model's answer, or undefined when none can be read. */
export function parseOutputJson(content: string): unknown {
  for (const candidate of candidates(content)) {
    if (!candidate) continue
    const parsed = tryParse(candidate)
    if (parsed.ok) return parsed.value
    for (const key of SALVAGE_KEYS) {
      const items = salvageList(candidate, key)
      if (items.length > 0) return { [key]: items }
    }
  }
  return undefined
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** A key of the object itself, or the keys that begin with it and a dot assembled into a nested object. */
function lookupFlat(data: unknown, key: string): unknown {
  if (!isRecord(data)) return undefined
  if (Object.hasOwn(data, key)) return data[key]
  const prefix = `${key}.`
  let nested: Record<string, unknown> | undefined
  for (const [name, value] of Object.entries(data)) {
    if (!name.startsWith(prefix)) continue
    nested ??= {}
    const parts = name.slice(prefix.length).split('.')
    let target = nested
    parts.forEach((part, index) => {
      if (index === parts.length - 1) {
        target[part] = value
        return
      }
      const inner = target[part]
      target = isRecord(inner) ? inner : ((target[part] = {}) as Record<string, unknown>)
    })
  }
  return nested
}

type Segment = { kind: 'key'; name: string } | { kind: 'all' } | { kind: 'index'; index: number }

function parsePath(path: string): Segment[] {
  const body = path.startsWith('$.') ? path.slice(2) : path.startsWith('$') ? path.slice(1) : path
  const segments: Segment[] = []
  for (const part of body.split('.')) {
    const pieces = /^([^[\]]*)((?:\[[^\]]*\])*)$/.exec(part)
    if (!pieces) {
      segments.push({ kind: 'key', name: part })
      continue
    }
    const [, name = '', brackets = ''] = pieces
    if (name === '*') segments.push({ kind: 'all' })
    else if (name) segments.push({ kind: 'key', name })
    for (const bracket of brackets.match(/\[[^\]]*\]/g) ?? []) {
      const inner = bracket.slice(1, -1).trim()
      if (inner === '' || inner === '*') segments.push({ kind: 'all' })
      else if (/^-?\d+$/.test(inner)) segments.push({ kind: 'index', index: Number(inner) })
      else segments.push({ kind: 'key', name: inner })
    }
  }
  return segments
}

function applySegment(value: unknown, segment: Segment): unknown {
  if (segment.kind === 'all') return Array.isArray(value) ? value : undefined
  if (segment.kind === 'index') {
    if (!Array.isArray(value)) return undefined
    return value[segment.index < 0 ? value.length + segment.index : segment.index]
  }
  if (Array.isArray(value)) {
    const mapped = value.map((item) => applySegment(item, segment)).filter((item) => item !== undefined)
    return mapped.length > 0 || value.length === 0 ? mapped : undefined
  }
  return isRecord(value) && Object.hasOwn(value, segment.name) ? value[segment.name] : undefined
}

/** The value at a path such as `$.characters[].name`, `items[-1]` or `a.*.b`; undefined when it is not there. */
export function lookupPath(data: unknown, path: string): unknown {
  let value = data
  for (const segment of parsePath(path)) {
    value = applySegment(value, segment)
    if (value === undefined) return undefined
  }
  return value
}

export interface PreviewBinding {
  alias?: string
  variable_key?: string
  source_path?: string
  preview_source?: string
}

export type BindingPreview = { kind: 'value'; value: unknown } | { kind: 'continuation' } | { kind: 'missing' }

/** The value a binding would take from the parsed answer: by its source path, then its alias, then its key. */
export function previewBinding(data: unknown, binding: PreviewBinding): BindingPreview {
  if (binding.preview_source === 'continuation') return { kind: 'continuation' }
  if (data === undefined) return { kind: 'missing' }
  const names = [binding.source_path, binding.alias, binding.variable_key]
    .map((name) => (name ?? '').trim())
    .filter((name) => name !== '')
  for (const name of names) {
    const flat = lookupFlat(data, name)
    if (flat !== undefined) return { kind: 'value', value: flat }
    const byPath = lookupPath(data, name)
    if (byPath !== undefined) return { kind: 'value', value: byPath }
  }
  return { kind: 'missing' }
}
