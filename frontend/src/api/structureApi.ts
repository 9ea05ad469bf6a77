import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'

const structurePath = (novelId: string, ...rest: string[]) => clientPath('novels', novelId, 'structure', ...rest)

/** A node as the server stored it (the answer of create and update). */
export interface StoredNodeAnswer {
  success: boolean
  node: { id: string; node_type: string; number: number; title: string; parent_id?: string | null }
}

/** The book's structure tree: reading it, and single-node edits. */
export const structureApi = {
  getTree: (novelId: string, options?: RequestOptions) => apiClient.get<unknown>(structurePath(novelId), options),
  createNode: (novelId: string, body: Record<string, unknown>) =>
    apiClient.post<StoredNodeAnswer>(structurePath(novelId, 'nodes'), body),
  renameNode: (novelId: string, nodeId: string, title: string) =>
    apiClient.put<StoredNodeAnswer>(structurePath(novelId, 'nodes', nodeId), { title }),
  deleteNode: (novelId: string, nodeId: string) =>
    apiClient.delete<{ success: boolean }>(structurePath(novelId, 'nodes', nodeId)),
}
