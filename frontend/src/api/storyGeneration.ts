/** The backend calls of story generation that the library, the setup wizard and the workbench share. */
import { apiClient } from './http/clients'
import { clientPath } from './http/paths'

export const WORLDBUILDING_DIMENSIONS = ['core_rules', 'geography', 'society', 'culture', 'daily_life'] as const
export type WorldbuildingDimension = (typeof WORLDBUILDING_DIMENSIONS)[number]

/** Field key to text, per dimension. */
export type WorldbuildingSlices = Record<WorldbuildingDimension, Record<string, string>>

export interface WorldbuildingRecord extends Partial<WorldbuildingSlices> {
  id?: string
  novel_id?: string
  schema_version?: number
  dimensions?: Partial<WorldbuildingSlices>
  created_at?: string
  updated_at?: string
}

const worldbuildingPath = (novelId: string) => clientPath('novels', novelId, 'worldbuilding')

export const worldbuildingApi = {
  /** A failure stays out of the incident notifications: a book without worldbuilding is a normal state. */
  getWorldbuilding: (novelId: string) => apiClient.get<WorldbuildingRecord>(worldbuildingPath(novelId), { silentGlobalFeedback: true }),
  updateWorldbuilding: (novelId: string, body: Partial<WorldbuildingSlices>) => apiClient.put<WorldbuildingRecord>(worldbuildingPath(novelId), body),
}
