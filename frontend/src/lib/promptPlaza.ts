/** The prompt plaza's data rules: flattening the library, search, card texts and the checks on import files. */

export interface PromptStats {
  total_nodes: number
  total_versions: number
  [key: string]: unknown
}

export interface PromptCategory {
  key: string
  name: string
  color: string
  count: number
}

export interface PromptNode {
  id: string
  node_key: string
  name: string
  description: string
  category: string
  variable_names: string[]
  tags: string[]
  version_count: number
  source: string
  is_builtin: boolean
  has_user_edit: boolean
  output_format: string
}

export interface PromptVersion {
  id: string
  version_number: number
  created_by: string
  created_at: string
  change_summary: string
  system_preview: string
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)
const text = (value: unknown): string => (typeof value === 'string' ? value : value == null ? '' : String(value))
const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0)
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.map(text).filter((item) => item !== '') : [])

export function normalizeStats(value: unknown): PromptStats | undefined {
  if (!isRecord(value)) return undefined
  return { ...value, total_nodes: count(value.total_nodes), total_versions: count(value.total_versions) }
}

export function normalizeCategories(value: unknown): PromptCategory[] {
  const list = Array.isArray(value) ? value : isRecord(value) && Array.isArray(value.categories) ? value.categories : []
  return list
    .filter(isRecord)
    .map((item) => ({ key: text(item.key), name: text(item.name), color: text(item.color), count: count(item.count) }))
}

export function normalizeNode(item: Record<string, unknown>): PromptNode {
  return {
    id: text(item.id),
    node_key: text(item.node_key),
    name: text(item.name),
    description: text(item.description),
    category: text(item.category),
    variable_names: texts(item.variable_names),
    tags: texts(item.tags),
    version_count: count(item.version_count),
    source: text(item.source),
    is_builtin: item.is_builtin === true,
    has_user_edit: item.has_user_edit === true,
    output_format: text(item.output_format),
  }
}

/** Nodes by category (a map of lists, or a list of groups holding `nodes`) as one flat list. */
export function flattenNodes(value: unknown): PromptNode[] {
  const groups: unknown[] = isRecord(value) ? Object.values(value) : Array.isArray(value) ? value : []
  const nodes: PromptNode[] = []
  for (const group of groups) {
    if (isRecord(group) && typeof group.node_key === 'string') {
      nodes.push(normalizeNode(group))
      continue
    }
    const items = Array.isArray(group) ? group : isRecord(group) && Array.isArray(group.nodes) ? group.nodes : []
    for (const item of items) if (isRecord(item)) nodes.push(normalizeNode(item))
  }
  return nodes
}

export function normalizeVersions(value: unknown): PromptVersion[] {
  const list = Array.isArray(value) ? value : isRecord(value) && Array.isArray(value.versions) ? value.versions : []
  return list.filter(isRecord).map((item) => ({
    id: text(item.id),
    version_number: count(item.version_number),
    created_by: text(item.created_by),
    created_at: text(item.created_at),
    change_summary: text(item.change_summary),
    system_preview: text(item.system_preview),
  }))
}

export function nodeMatches(node: PromptNode, search: string): boolean {
  const needle = search.trim().toLowerCase()
  if (!needle) return true
  return [node.name, node.description, node.node_key, node.source, ...node.tags].some((field) =>
    field.toLowerCase().includes(needle),
  )
}

/** A category's name without its leading symbol: "✍️ 生成" → "生成". */
export function categoryDisplayName(name: string): string {
  const words = name.trim().split(/\s+/)
  return words.length > 1 ? words.slice(1).join(' ') : name.trim()
}

export interface CategorySection {
  key: string
  title: string
  nodes: PromptNode[]
}

/** One section per category present among the nodes, in the categories' order, then any unknown ones. */
export function categorySections(
  nodes: readonly PromptNode[],
  categories: readonly PromptCategory[],
  chosen: string,
): CategorySection[] {
  const byKey = new Map<string, PromptNode[]>()
  for (const node of nodes) {
    if (chosen && node.category !== chosen) continue
    const list = byKey.get(node.category) ?? []
    list.push(node)
    byKey.set(node.category, list)
  }
  const order = [...categories.map((category) => category.key), ...byKey.keys()]
  const sections: CategorySection[] = []
  for (const key of new Set(order)) {
    const list = byKey.get(key)
    if (!list) continue
    const category = categories.find((item) => item.key === key)
    sections.push({
      key,
      title: (category && (categoryDisplayName(category.name) || category.name)) || key,
      nodes: list,
    })
  }
  return sections
}

/** The card's variable tags: at most three, and "+n" for the rest. */
export function cardVariables(names: readonly string[]): { shown: string[]; more: number } {
  return { shown: names.slice(0, 3).map((name) => `{${name}}`), more: Math.max(0, names.length - 3) }
}

export function shortSource(source: string): string {
  const tail = source.includes(':') ? source.slice(source.lastIndexOf(':') + 1) : source
  return tail.length > 30 ? `...${tail.slice(-30)}` : tail
}

const two = (value: number) => String(value).padStart(2, '0')

/** A version's time as "M/D HH:mm", or the first 16 characters when it cannot be read. */
export function formatVersionTime(value: string): string {
  const time = new Date(value)
  if (!value || Number.isNaN(time.getTime())) return value.slice(0, 16)
  return `${time.getMonth() + 1}/${time.getDate()} ${two(time.getHours())}:${two(time.getMinutes())}`
}

export const previewText = (value: string): string => (value.length > 120 ? `${value.slice(0, 120)}...` : value)

export function exportFileName(now = new Date()): string {
  return `prompts-backup-${now.toISOString().slice(0, 10)}.json`
}

export const IMPORT_MAX_BYTES = 20 * 1024 * 1024
export const PROMPTS_LIST_MISSING = 'JSON 中需包含 prompts 数组'

/** An import file's text as the document to send, or the message that refuses it; nothing is sent on refusal. */
export function checkImportText(
  content: string,
  sizeBytes = new Blob([content]).size,
): { document?: Record<string, unknown>; error?: string } {
  if (sizeBytes > IMPORT_MAX_BYTES) return { error: '文件超过 20 MB，无法导入' }
  let parsed: unknown
  try {
    parsed = JSON.parse(content)
  } catch {
    return { error: '文件不是有效的 JSON' }
  }
  if (!isRecord(parsed) || !Array.isArray(parsed.prompts)) return { error: PROMPTS_LIST_MISSING }
  return { document: parsed }
}

/** "部分条目未导入：" with the first three errors of an import answer, or nothing. */
export function partialImportWarning(answer: unknown): string | undefined {
  const errors = isRecord(answer) && Array.isArray(answer.errors) ? answer.errors.map(text).filter(Boolean) : []
  return errors.length ? `部分条目未导入：${errors.slice(0, 3).join('；')}` : undefined
}
