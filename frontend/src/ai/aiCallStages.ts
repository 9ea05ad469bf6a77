import table from './aiCallStages.json'

/** One row of the AI call stage table ("{domain}.{phase}.{detail}"). */
export interface StageDef {
  key: string
  label: string
  domain: string
  semantic: string
}

/** The backend's AI call stage table; the JSON copy is checked against it by a backend test. */
export const AI_CALL_STAGES: readonly StageDef[] = table.stages

const byKey = new Map(AI_CALL_STAGES.map((stage) => [stage.key, stage]))

/** The Chinese label of a stage key, or the key itself when it is unknown. */
export function stageLabel(key: string): string {
  return byKey.get(key)?.label ?? key
}
