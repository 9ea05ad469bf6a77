/** The rules of the two planning dialogs: chapter cards of an act plan and the rows of a macro skeleton. */

export type PlannedChapter = Record<string, unknown> & { title: string; outline: string; bible_elements: unknown[] }

/** A planned chapter as the dialog edits it; fields it does not show travel on to the confirmation. */
export function normalizePlannedChapter(raw: unknown): PlannedChapter {
  const row = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {}
  const text = (value: unknown) => (typeof value === 'string' ? value : '')
  return {
    ...row,
    title: text(row.title),
    outline: text(row.outline) || text(row.description),
    bible_elements: Array.isArray(row.bible_elements) ? row.bible_elements : [],
  }
}

/** Placeholders after the received cards: the rest of a known count (at most 20), else a couple more. */
export function skeletonCardCount(expected: number, received: number): number {
  if (expected > 0) return Math.min(20, Math.max(0, expected - received))
  return Math.min(6, Math.max(2, received + 2))
}

/** Width in percent of a placeholder's first line, varied so the skeleton does not look like a grid. */
export const skeletonLineWidth = (index: number): number => 55 + ((7 * index) % 25)

export interface MacroRow {
  key: string
  type: string
  title: string
  description: string
  narrative_goal: string
  estimated_chapters: number
}

type Plain = Record<string, unknown>
const asList = (value: unknown): Plain[] =>
  Array.isArray(value)
    ? value.filter((item): item is Plain => !!item && typeof item === 'object' && !Array.isArray(item))
    : []
const text = (value: unknown) => (typeof value === 'string' ? value : '')

export function macroRowOfNode(node: Plain): MacroRow {
  const index = (value: unknown) =>
    Number.isInteger(Number(value)) && value !== null && value !== undefined ? Number(value) : 0
  const type = text(node.type)
  return {
    key: `${type}-${index(node.part_index)}-${index(node.volume_index)}-${index(node.act_index)}`,
    type,
    title: text(node.title),
    description: text(node.description),
    narrative_goal: text(node.narrative_goal),
    estimated_chapters: Number(node.estimated_chapters) > 0 ? Number(node.estimated_chapters) : 0,
  }
}

/** The rows of a whole skeleton: each part, then each volume followed by its acts. */
export function macroRowsOfStructure(structure: unknown): MacroRow[] {
  const rows: MacroRow[] = []
  asList(structure).forEach((part, p) => {
    rows.push(macroRowOfNode({ ...part, type: 'part', part_index: p }))
    asList(part.volumes).forEach((volume, v) => {
      rows.push(macroRowOfNode({ ...volume, type: 'volume', part_index: p, volume_index: v }))
      asList(volume.acts).forEach((act, a) =>
        rows.push(macroRowOfNode({ ...act, type: 'act', part_index: p, volume_index: v, act_index: a })),
      )
    })
  })
  return rows
}

export function macroCounts(structure: unknown): { parts: number; volumes: number; acts: number } {
  const parts = asList(structure)
  const volumes = parts.flatMap((part) => asList(part.volumes))
  return { parts: parts.length, volumes: volumes.length, acts: volumes.flatMap((volume) => asList(volume.acts)).length }
}

/** The done line of the macro dialog: counts, and the generation time when there is one. */
export function macroSummary(structure: unknown, generationTime: number): string {
  const { parts, volumes, acts } = macroCounts(structure)
  const line = `${parts} 部 · ${volumes} 卷 · ${acts} 幕`
  return generationTime > 0 ? `${line} · ${generationTime.toFixed(1)}s` : line
}
