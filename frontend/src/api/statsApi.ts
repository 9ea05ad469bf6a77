import { statsClient } from './http/clients'
import type { GlobalStats } from './types'

export const statsApi = {
  getGlobal: () => statsClient.get<GlobalStats>('/stats/global', { timeout: 30000 }),
}
