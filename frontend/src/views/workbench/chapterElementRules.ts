/** The chapter elements panel's pure rules: labels, grouping and finding the chapter's structure node. */
import type { ChapterElement } from '../../api/chapterElementApi'

type TagType = 'default' | 'error' | 'success' | 'warning' | 'info'

const ELEMENT_TYPES: Record<string, { label: string; tag: TagType }> = {
  character: { label: '人物', tag: 'error' },
  location: { label: '地点', tag: 'success' },
  item: { label: '道具', tag: 'warning' },
  organization: { label: '组织', tag: 'info' },
  event: { label: '事件', tag: 'default' },
}
const RELATIONS: Record<string, string> = {
  appears: '出场',
  mentioned: '提及',
  scene: '场景',
  uses: '使用',
  involved: '参与',
  occurs: '发生',
}
const IMPORTANCES: Record<string, { label: string; tag: TagType }> = {
  major: { label: '主要', tag: 'error' },
  normal: { label: '一般', tag: 'info' },
  minor: { label: '次要', tag: 'default' },
}

export const elementTypeOptions = Object.entries(ELEMENT_TYPES).map(([value, info]) => ({ label: info.label, value }))

/** Any other value shows itself with the default tag. */
export const elementTypeInfo = (value: string) => ELEMENT_TYPES[value] ?? { label: value, tag: 'default' as TagType }
export const relationLabel = (value: string) => RELATIONS[value] ?? value
export const importanceInfo = (value: string) => IMPORTANCES[value] ?? { label: value, tag: 'default' as TagType }

export function groupElements(elements: readonly ChapterElement[]) {
  return {
    characters: elements.filter((element) => element.element_type === 'character'),
    locations: elements.filter((element) => element.element_type === 'location'),
    others: elements.filter((element) => element.element_type !== 'character' && element.element_type !== 'location'),
  }
}

interface NodeLike {
  id?: unknown
  node_type?: unknown
  number?: unknown
  children?: unknown
}

/** The id of the chapter node numbered `chapter`, searched depth-first through the answer's `data.nodes` (or its tree). */
export function findChapterNodeId(answer: unknown, chapter: number): string | undefined {
  const node = findChapterNode(answer, chapter)
  return typeof node?.id === 'string' ? node.id : undefined
}

/** The structure's chapter node of that number (searched depth first), or undefined. */
export function findChapterNode(answer: unknown, chapter: number): Record<string, unknown> | undefined {
  const data = (answer as { data?: unknown } | null | undefined)?.data ?? answer
  const container = data as { nodes?: unknown; tree?: unknown } | null | undefined
  let roots: unknown = container?.nodes
  if (!Array.isArray(roots))
    roots = Array.isArray(container?.tree)
      ? container?.tree
      : (container?.tree as { nodes?: unknown } | undefined)?.nodes
  if (!Array.isArray(roots)) return undefined
  const stack = [...(roots as NodeLike[])].reverse()
  while (stack.length) {
    const node = stack.pop() as NodeLike
    if (node && node.node_type === 'chapter' && Number(node.number) === chapter && typeof node.id === 'string')
      return node as Record<string, unknown>
    if (node && Array.isArray(node.children)) stack.push(...[...(node.children as NodeLike[])].reverse())
  }
  return undefined
}

/** A character element is named by the bible character with its id, a location by the bible location; else its id. */
export function elementName(
  element: ChapterElement,
  characters: ReadonlyArray<{ id?: string; name?: string }>,
  locations: ReadonlyArray<{ id?: string; name?: string }>,
): string {
  const pool = element.element_type === 'character' ? characters : element.element_type === 'location' ? locations : []
  return pool.find((entry) => entry.id === element.element_id)?.name || element.element_id
}
