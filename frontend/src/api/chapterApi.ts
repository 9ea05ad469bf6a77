import { subscribeStream } from './chapterStream'
import { apiClient } from './http/clients'
import type { RequestOptions } from './http/httpClient'
import { clientPath } from './http/paths'
import type { ChapterHeading, ChapterRecord, MicroBeat } from './types'

const chapterPath = (novelId: string, number: number, ...rest: string[]) =>
  clientPath('novels', novelId, 'chapters', number, ...rest)

export interface ChapterReview {
  status: string
  memo: string
  created_at: string
  updated_at: string
}

export const chapterApi = {
  listChapters: (novelId: string, options?: RequestOptions) =>
    apiClient.get<ChapterRecord[]>(clientPath('novels', novelId, 'chapters'), options),
  /** Every chapter without its text: what a chapter list shows. A chapter's text is read when it is opened. */
  listChapterHeadings: (novelId: string, options?: RequestOptions) =>
    apiClient.get<ChapterHeading[]>(clientPath('novels', novelId, 'chapters'), {
      ...options,
      params: { ...options?.params, include_content: false },
    }),
  getChapter: (novelId: string, number: number, options?: RequestOptions) =>
    apiClient.get<ChapterRecord>(chapterPath(novelId, number), options),
  /**
   * Saves the chapter's text. With `chapter_id` and `base_version` (the chapter opened and the version of the
   * text the edit is based on) the backend refuses, with 409, a save that would land on another chapter or over
   * a text saved since.
   */
  updateChapter: (
    novelId: string,
    number: number,
    body: { content: string; micro_beats?: MicroBeat[]; chapter_id?: string; base_version?: string },
    options?: RequestOptions,
  ) => apiClient.put<ChapterRecord>(chapterPath(novelId, number), body, options),
  upsertChapterMicroBeats: (novelId: string, number: number, microBeats: MicroBeat[]) =>
    apiClient.put<{ ok: boolean; chapter_number: number; count: number }>(chapterPath(novelId, number, 'micro-beats'), {
      micro_beats: microBeats,
    }),
  updateGenerationHint: (novelId: string, number: number, generationHint: string, options?: RequestOptions) =>
    apiClient.patch<ChapterRecord>(chapterPath(novelId, number, 'hint'), { generation_hint: generationHint }, options),
  getChapterReview: (novelId: string, number: number) =>
    apiClient.get<ChapterReview>(chapterPath(novelId, number, 'review')),
  saveChapterReview: (novelId: string, number: number, status: string, memo: string) =>
    apiClient.put<ChapterReview>(chapterPath(novelId, number, 'review'), { status, memo }),
  reviewChapterAi: (novelId: string, number: number, save: boolean) =>
    apiClient.post<Record<string, unknown>>(chapterPath(novelId, number, 'review-ai'), { save }),
  getChapterStructure: (novelId: string, number: number) =>
    apiClient.get<Record<string, unknown>>(chapterPath(novelId, number, 'structure')),
  getGuardrailSnapshot: async (novelId: string, number: number, options?: RequestOptions) => {
    const body = await apiClient.get<Record<string, unknown> | null | undefined>(
      chapterPath(novelId, number, 'guardrail-snapshot'),
      options,
    )
    return body ?? undefined
  },
  ensureChapter: (novelId: string, number: number, title = '') =>
    apiClient.post<ChapterRecord>(chapterPath(novelId, number, 'ensure'), { title }),
  subscribeStream,
}
