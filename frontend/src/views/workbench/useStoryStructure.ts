/** The book's plan tree as the chapter column reads and grows it; failures are thrown for it to tell. */
import type { RequestOptions } from '../../api/http/httpClient'
import { structureApi } from '../../api/structureApi'

export function useStoryStructure(slug: () => string) {
  return {
    tree: (request?: RequestOptions) => structureApi.getTree(slug(), request),
    createNode: (body: Record<string, unknown>) => structureApi.createNode(slug(), body),
  }
}
