import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { apiPaths } from './http/paths'
import { normalizeNovelStatistics } from './novelStatistics'
import type { CreateNovelBody, NovelListRecord, NovelRecord, NovelStatistics, NovelSummary } from './types'

export const novelApi = {
  listNovels: (options?: RequestOptions) => apiClient.get<NovelListRecord[]>(apiPaths.novels.root(), options),
  getNovel: (novelId: string, options?: RequestOptions) =>
    apiClient.get<NovelRecord>(apiPaths.novels.detail(novelId), options),
  /** The book's record without its chapters (a long book's whole record is megabytes): list them by their own route. */
  getNovelSummary: (novelId: string, options?: RequestOptions) =>
    apiClient.get<NovelSummary>(apiPaths.novels.detail(novelId), {
      ...options,
      params: { ...options?.params, include_chapters: false },
    }),
  createNovel: (body: CreateNovelBody) => apiClient.post<NovelRecord>(apiPaths.novels.root(), body),
  deleteNovel: async (novelId: string): Promise<void> => {
    await apiClient.delete(apiPaths.novels.detail(novelId))
  },
  updateNovel: (novelId: string, body: Record<string, unknown>) =>
    apiClient.put<NovelRecord>(apiPaths.novels.detail(novelId), body),
  getNovelStatistics: async (novelId: string, options?: RequestOptions): Promise<NovelStatistics> =>
    normalizeNovelStatistics(await apiClient.get(apiPaths.novels.statistics(novelId), options), novelId),
  updateAutoApproveMode: (novelId: string, autoApproveMode: boolean) =>
    apiClient.patch<NovelRecord>(apiPaths.novels.autoApproveModeClient(novelId), {
      auto_approve_mode: autoApproveMode,
    }),
  exportNovel: (novelId: string, format: string) =>
    apiClient.get<Blob>(apiPaths.novels.exportNovel(novelId), { params: { format }, responseType: 'blob' }),
}
