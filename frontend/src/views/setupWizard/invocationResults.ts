/** Reading what an AI invocation produced: loose JSON answers and the values its output bindings pick out. */

const isObject = (value: unknown): value is Record<string, unknown> =>
  Boolean(value) && typeof value === 'object' && !Array.isArray(value)

/** The first JSON object found in a model answer: the whole text, a fenced block, or the outermost braces. */
export function parseLooseJsonObject(text: unknown): Record<string, unknown> | undefined {
  if (typeof text !== 'string') return undefined
  const trimmed = text.trim()
  if (!trimmed) return undefined
  const candidates = [trimmed]
  const fenced = /```(?:json)?\s*([\s\S]*?)```/i.exec(trimmed)
  if (fenced?.[1] !== undefined) candidates.push(fenced[1])
  const first = trimmed.indexOf('{')
  const last = trimmed.lastIndexOf('}')
  if (first >= 0 && last > first) candidates.push(trimmed.slice(first, last + 1))
  for (const candidate of candidates) {
    try {
      const value: unknown = JSON.parse(candidate)
      if (isObject(value)) return value
    } catch {
      // Try the next candidate.
    }
  }
  return undefined
}

export interface OutputBindingLike {
  source_path?: string
  alias?: string
  variable_key?: string
  [field: string]: unknown
}

const BRACKET_STEP = /^([^[\]]*)((?:\[[^[\]]*\])*)$/

function indexInto(list: unknown[], text: string): unknown {
  if (!/^-?\d+$/.test(text)) return undefined
  let index = Number(text)
  if (index < 0) index += list.length
  return index >= 0 && index < list.length ? list[index] : undefined
}

function applyStep(value: unknown, step: string): unknown {
  if (step === '$' || step === '') return value
  if (step === '[]' || step === '[*]' || step === '*') return Array.isArray(value) ? value : undefined
  if (Array.isArray(value)) {
    const indexed = /^\[(-?\d+)\]$/.exec(step)
    if (indexed) return indexInto(value, indexed[1] ?? '')
    return value.map((item) => applyStep(item, step)).filter((item) => item !== undefined)
  }
  const match = BRACKET_STEP.exec(step)
  if (!match) return undefined
  let current: unknown = value
  if (match[1]) {
    if (!isObject(current)) return undefined
    current = current[match[1]]
  }
  for (const group of (match[2] ?? '').match(/\[[^[\]]*\]/g) ?? []) {
    if (current === undefined) return undefined
    const inner = group.slice(1, -1)
    if (!Array.isArray(current)) return undefined
    if (inner === '' || inner === '*') continue
    current = indexInto(current, inner)
  }
  return current
}

/** Follows a binding path ("$.a.b[0]", "items[*].name", …) into a value; a missing step gives nothing. */
export function readBindingPath(value: unknown, path: string): unknown {
  if (!path || path === '$') return value
  const rest = path.startsWith('$.') ? path.slice(2) : path.startsWith('$') ? path.slice(1) : path
  let current: unknown = value
  for (const step of rest.split('.').filter(Boolean)) {
    current = applyStep(current, step)
    if (current === undefined) return undefined
  }
  return current
}

function readKeyOrPath(result: unknown, text: string): unknown {
  if (isObject(result)) {
    if (text in result) return result[text]
    const prefix = `${text}.`
    const nested: Record<string, unknown> = {}
    let found = false
    for (const [key, member] of Object.entries(result)) {
      if (!key.startsWith(prefix)) continue
      found = true
      const parts = key.slice(prefix.length).split('.')
      let target = nested
      parts.slice(0, -1).forEach((part) => {
        if (!isObject(target[part])) target[part] = {}
        target = target[part] as Record<string, unknown>
      })
      target[parts[parts.length - 1] ?? ''] = member
    }
    if (found) return nested
  }
  return readBindingPath(result, text)
}

export function resolveOutputBindings(result: unknown, bindings: readonly OutputBindingLike[] | undefined) {
  const byAlias: Record<string, unknown> = {}
  const byVariableKey: Record<string, unknown> = {}
  for (const binding of bindings ?? []) {
    let value: unknown
    for (const key of [binding.source_path, binding.alias, binding.variable_key]) {
      if (!key) continue
      value = readKeyOrPath(result, key)
      if (value !== undefined) break
    }
    if (value === undefined) continue
    if (binding.alias) byAlias[binding.alias] = value
    if (binding.variable_key) byVariableKey[binding.variable_key] = value
  }
  return { byAlias, byVariableKey }
}

/** The bindings a session declares: its own, else those of its variable plan. */
export function sessionBindings(
  session: { output_bindings?: unknown; variable_plan?: unknown } | null | undefined,
): OutputBindingLike[] {
  if (Array.isArray(session?.output_bindings)) return session.output_bindings as OutputBindingLike[]
  const plan = session?.variable_plan
  if (isObject(plan) && Array.isArray(plan.bindings)) return plan.bindings as OutputBindingLike[]
  return []
}
