import { promptLibraryApi } from '../api/promptLibraryApi'
import { saveJson } from '../lib/download'
import {
  exportFileName,
  flattenNodes,
  normalizeCategories,
  normalizeNode,
  normalizeStats,
  normalizeVersions,
  type PromptCategory,
  type PromptNode,
  type PromptStats,
  type PromptVersion,
} from '../lib/promptPlaza'

/** One prompt node as its editor shows it. */
export interface PromptDetail extends PromptNode {
  system: string
  user_template: string
  variables: Array<{ name: string; type: string; desc: string; required: boolean }>
  contract_module: string
  contract_model: string
  bindings: string[]
}

const text = (value: unknown) => (typeof value === 'string' ? value : '')

function toDetail(raw: Record<string, unknown>): PromptDetail {
  const list = (value: unknown) =>
    Array.isArray(value)
      ? value.filter((item): item is Record<string, unknown> => !!item && typeof item === 'object')
      : []
  const dag = list(raw.dag_bindings).map((item) => `${text(item.node_id)} · ${text(item.prompt_mode) || 'library'}`)
  const registry = list(raw.dag_registry_bindings).map(
    (item) => `${text(item.node_type)} · ${text(item.prompt_mode) || 'library'}`,
  )
  return {
    ...normalizeNode(raw),
    system: text(raw.system),
    user_template: text(raw.user_template),
    variables: list(raw.variables).map((item) => ({
      name: text(item.name),
      type: text(item.type),
      desc: text(item.desc),
      required: item.required === true,
    })),
    contract_module: text(raw.contract_module),
    contract_model: text(raw.contract_model),
    bindings: dag.length ? dag : registry,
  }
}

/** The prompt library as its panels read and change it; failures are thrown for the panel to tell. */
export function usePromptLibrary() {
  return {
    /**
     * The plaza in one call, or, from a backend without it, from its three parts (each missing part is empty).
     * Everything empty means nothing could be read.
     */
    async readPlaza(): Promise<{ stats?: PromptStats; categories: PromptCategory[]; nodes: PromptNode[] }> {
      try {
        const init = await promptLibraryApi.plazaInit()
        return {
          stats: normalizeStats(init.stats),
          categories: normalizeCategories(init.categories),
          nodes: flattenNodes(init.nodes_by_category ?? init.by_category ?? init.nodes),
        }
      } catch {
        const [stats, categories, nodes] = await Promise.all([
          promptLibraryApi.getStats().catch(() => undefined),
          promptLibraryApi.getCategoriesInfo().catch(() => []),
          promptLibraryApi.listNodesByCategory().catch(() => ({})),
        ])
        return { stats: normalizeStats(stats), categories: normalizeCategories(categories), nodes: flattenNodes(nodes) }
      }
    },
    readStats: async (): Promise<PromptStats | undefined> => normalizeStats(await promptLibraryApi.getStats()),
    /** Downloads the whole library as a JSON file. */
    exportAll: async (): Promise<void> => saveJson(await promptLibraryApi.exportAll(), exportFileName()),
    importAll: (document: Record<string, unknown>) => promptLibraryApi.importData(document),
    createNode: (node: Record<string, unknown>) => promptLibraryApi.createNode(node),
    /** A node with its versions, newest first. */
    async readNode(nodeKey: string): Promise<{ detail: PromptDetail; versions: PromptVersion[] }> {
      const [node, history] = await Promise.all([
        promptLibraryApi.getNodeDetail(nodeKey),
        promptLibraryApi.getNodeVersions(nodeKey),
      ])
      return {
        detail: toDetail(node),
        versions: normalizeVersions(history).sort((a, b) => b.version_number - a.version_number),
      }
    },
    /** Saves a new version of a node; the backend's note, or ''. */
    updateNode: async (nodeKey: string, update: Record<string, unknown>): Promise<string> =>
      text((await promptLibraryApi.updateNode(nodeKey, update))?.message),
    rollbackNode: async (nodeKey: string, versionId: string): Promise<string> =>
      text((await promptLibraryApi.rollbackNode(nodeKey, versionId))?.message),
    /** The full texts of one version. */
    async readVersion(versionId: string): Promise<{ system: string; user: string }> {
      const answer = await promptLibraryApi.getVersionDetail(versionId)
      return { system: text(answer.system_prompt), user: text(answer.user_template) }
    },
  }
}
