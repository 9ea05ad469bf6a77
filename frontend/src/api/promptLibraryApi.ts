/** The prompt library's calls: the plaza, node details, versions and the export/import of the whole library. */
import { apiClient } from './http/clients'
import { clientPath } from './http/paths'

type Body = Record<string, unknown>

const prompts = (...rest: Array<string | number>) => clientPath('llm-control', 'prompts', ...rest)

export const promptLibraryApi = {
  plazaInit: () => apiClient.get<Body>(prompts('plaza-init')),
  getStats: () => apiClient.get<Body>(prompts('stats')),
  getCategoriesInfo: () => apiClient.get<unknown>(prompts('categories-info')),
  listNodesByCategory: () => apiClient.get<unknown>(prompts('by-category')),
  getNodeDetail: (nodeKey: string) => apiClient.get<Body>(prompts(nodeKey)),
  createNode: (node: Body) => apiClient.post<Body>(prompts('nodes'), node),
  getNodeVersions: (nodeKey: string) => apiClient.get<unknown>(prompts(nodeKey, 'versions')),
  getVersionDetail: (versionId: string) => apiClient.get<Body>(prompts('versions', versionId)),
  updateNode: (nodeKey: string, update: Body) => apiClient.put<Body>(prompts(nodeKey), update),
  rollbackNode: (nodeKey: string, versionId: string) => apiClient.post<Body>(prompts(nodeKey, 'rollback', versionId)),
  exportAll: () => apiClient.get<Body>(prompts('export')),
  importData: (document: Body) => apiClient.post<Body>(prompts('import'), document),
}
